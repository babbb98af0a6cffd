// The model-information and coefficient tables of a fitted model, and the records workbook.
#include "regression.hpp"

namespace pathfit {

py::tuple estimator_summ(py::object estimator_, py::object estimator_stand) {
    py::object summary = estimator_.attr("summary2")();
    py::list tables = summary.attr("tables");
    py::object info = tables[0];
    py::object stand = estimator_stand.attr("params").attr("rename")("Standardized Coefficients");
    // concat keeps the fit's row order ("const" first), where DataFrame.join(how="outer") sorts
    py::object coef = pd().attr("concat")(py::make_tuple(tables[1], stand), py::arg("axis") = 1,
                                         py::arg("join") = "outer");
    py::dict names;
    names["z"] = "Wald";
    names["P>|z|"] = "Wald P-Values";
    names["P>|t|"] = "t P-Values";
    coef = coef.attr("rename")(py::arg("columns") = names);
    coef = np().attr("around")(coef, 4);
    return py::make_tuple(info, coef);
}

void report(py::object self) {
    py::object write_reg = py::module_::import("tavix.Report").attr("write_reg");
    py::object path = self.attr("results_save");
    if (!is_none(path)) write_reg(self, py::arg("filePath") = path);
}

}  // namespace pathfit
