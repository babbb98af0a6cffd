// The scorecard formula, shared by make_card and step 9. With B = pdo / ln 2 and
// A = base_points + B ln(r / (1 - r)), the points of bin b of variable v are
//     -B * woe(v, b) * coef(v) + (A - B * intercept) / n_vars,
// rounded half to even; the intercept's share is spread evenly over the model variables, so the
// points of a record add up to A - B * (log-odds of the event), up to the rounding.
#include "card.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

#include "flow.hpp"
#include "kernels/score_points.hpp"
#include "pyhelpers.hpp"
#include "scoring.hpp"

namespace tvx::scorecard {

namespace {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using scoring::as_double;

struct Scaling {
    double B = 0.0;           // points per unit of log-odds
    double base_points = 0.0; // A - B * intercept: the score of a record with every WOE 0
};

Scaling scaling(py::handle base_points, py::handle base_event_rate, py::handle pdo, py::handle clf) {
    const double rate = as_double(base_event_rate);
    // Outside (0, 1) the log-odds are infinite or undefined and every points value would be inf or
    // NaN; such a card must not be saved or used as if it were sound.
    if (!(rate > 0.0 && rate < 1.0)) raise(PyExc_ValueError, msg1("1157", base_event_rate));
    Scaling s;
    s.B = as_double(pdo) / std::log(2.0);
    const double A = as_double(base_points) + s.B * std::log(rate / (1.0 - rate));
    s.base_points = A - s.B * as_double(clf.attr("intercept_"));
    return s;
}

// Adds one points table per model variable to `card`, in the order of coef_: a new table taken
// from the variable's statistics (columns "Bins", "woe"), then "Points", then only "Bins", "Points".
void fill_card(py::object card, const Scaling& s, py::handle clf, py::handle bins_stat) {
    const py::str bins_col = scoring::bins_title();
    const py::str points_col = scoring::points_title();
    const py::str woe_col("woe");
    py::object coef = clf.attr("coef_");
    const auto n_vars = static_cast<double>(py::len(coef));
    const double base_share = s.base_points / n_vars;
    for (py::handle item : coef.attr("items")()) {
        py::object var = item[py::int_(0)];
        const double c = as_double(item[py::int_(1)]);
        py::list selection;
        selection.append(bins_col);
        selection.append(woe_col);
        py::object table = py::reinterpret_borrow<py::object>(bins_stat)[var][selection];
        Float64Array woe(module_global("np").attr("asarray")(table[woe_col], py::arg("dtype") = "float64"));
        Float64Array points(woe.size());
        kernels::card_points(woe.data(), static_cast<std::size_t>(woe.size()), s.B, c, base_share,
                             points.mutable_data());
        // assign() works on its own copy, so the statistics table never sees the new column.
        py::dict new_column;
        new_column[points_col] = points;
        table = table.attr("assign")(**new_column);
        py::list keep;
        keep.append(bins_col);
        keep.append(points_col);
        card[var] = table[keep].attr("copy")();
    }
}

void do_card(py::object self) {
    static const StepInfo info{"CARD_STEP", "0129", "0031", "_card.pkl", {"card"}};
    StepHooks hooks;
    hooks.compute = [](py::object flow, py::object) {
        py::object clf = flow.attr("clf");
        const Scaling s = scaling(flow.attr("base_points"), flow.attr("base_event_rate"), flow.attr("pdo"), clf);
        py::object stats = flow.attr("optbins_stat")[module_global("MODEL_DATA")][flow.attr("train_data_name")];
        // The attribute is set before the first entry, so a failure leaves the entries made so far.
        py::dict card;
        flow.attr("card") = card;
        fill_card(card, s, clf, stats);
    };
    run_step(self, info, hooks);
}

}  // namespace

py::dict make_card(py::object base_points, py::object base_event_rate, py::object pdo, py::object clf,
                   py::object bins_stat) {
    const Scaling s = scaling(base_points, base_event_rate, pdo, clf);
    py::dict card;
    fill_card(card, s, clf, bins_stat);
    return card;
}

void define_do_card(py::object cls) {
    def_method(cls, "do_card", &do_card,
               "Step 9: the scorecard `card` (points per bin of every model variable) from the model `clf`\n"
               "and the training data set's optimal-bin statistics (saved as 9_card.pkl).");
}

}  // namespace tvx::scorecard
