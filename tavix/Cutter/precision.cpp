// Precision reduction: values are rounded from their own precision (at most 4 decimals) down,
// one place at a time, until at most 500 distinct test values remain or the ten most frequent
// hold more than 5% of them. Rounding runs over buffers; the only Python calls are one per
// column step (the special-value operations, the sample, the distribution of each step).
#include <pybind11/numpy.h>

#include <vector>

#include "cutter.hpp"
#include "kernels/round_precision.hpp"
#include "special_values_py.hpp"
#include "pyhelpers.hpp"

namespace cutter {

namespace {

namespace K = tvx::kernels;

constexpr int kMaxPrecision = 4;
constexpr py::ssize_t kSampleAbove = 20000;
constexpr double kSampleFraction = 0.1;
constexpr py::ssize_t kFewDistinct = 500;
constexpr std::size_t kTop = 10;
constexpr double kTopShare = 0.05;


// A private float64 copy of a column's values.
Buffer float_copy(py::handle series) {
    py::object np = py::module_::import("numpy");
    py::object arr = series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("copy") = true,
                                             py::arg("na_value") = np.attr("nan"));
    return Buffer::ensure(arr);
}


}  // namespace

py::object auto_round_one(py::object data, py::object spec_value, py::object trunc_int) {
    py::object name = data.attr("name");
    py::object spec = attr("_spec_None")(data, spec_value);
    py::object x = attr("_spec_del")(data, spec);
    if (py::len(x) == 0) return data;

    py::object drawn = py::len(x) > kSampleAbove
                           ? x.attr("sample")(py::arg("frac") = kSampleFraction,
                                              py::arg("random_state") = tvx::seeded_generator())
                           : x;
    Buffer sample = float_copy(drawn);
    int p = K::max_decimals(sample.data(), static_cast<std::size_t>(sample.size()));

    Buffer test = float_copy(x);
    double* tv = test.mutable_data();
    const std::size_t nt = static_cast<std::size_t>(test.size());
    if (p > kMaxPrecision) {
        K::round_all(tv, nt, kMaxPrecision);
        p = kMaxPrecision;
    }
    const bool may_go_below_zero = tvx::py_truthy(trunc_int);
    py::object pd = py::module_::import("pandas");

    return tvx::with_note(
        [&]() -> py::object {
            while (true) {
                tvx::check_signals();
                bool holds = !may_go_below_zero && p == 0;
                if (!holds) {
                    py::object distr = py::tuple(attr("value_counts_weight")(pd.attr("Series")(test)))[1];
                    if (py::len(distr) <= static_cast<std::size_t>(kFewDistinct)) {
                        holds = true;
                    } else {
                        Buffer shares = Buffer::ensure(distr.attr("to_numpy")(py::arg("dtype") = "float64"));
                        holds = K::top_sum(shares.data(), static_cast<std::size_t>(shares.size()), kTop) > kTopShare;
                    }
                }
                if (holds) break;
                --p;
                py::gil_scoped_release nogil;
                K::round_all(tv, nt, p);
            }
            // The result: every value outside the groups rounded once, at the final precision.
            tvx::ColumnCells col = tvx::read_column(data);
            std::vector<std::int32_t> special = tvx::spec_codes(col, tvx::spec_matcher(spec));
            py::object dtype_kind = data.attr("dtype").attr("kind");
            std::string kind = py::str(dtype_kind);
            bool integer = kind == "i" || kind == "u";
            if (col.numeric && integer && p >= 0) return data.attr("copy")();
            if (col.numeric) {
                Buffer out = float_copy(data);
                double* o = out.mutable_data();
                for (std::size_t i = 0; i < special.size(); ++i)
                    if (special[i] < 0) o[i] = K::round_at(o[i], p);
                return pd.attr("Series")(out, py::arg("index") = data.attr("index"), py::arg("name") = name);
            }
            py::object objs = data.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"),
                                                    py::arg("copy") = true);
            for (std::size_t i = 0; i < special.size(); ++i) {
                if (special[i] >= 0) continue;
                py::object v = objs[py::int_(i)];
                objs[py::int_(i)] = py::float_(K::round_at(py::float_(v).cast<double>(), p));
            }
            py::object res = pd.attr("Series")(objs, py::arg("index") = data.attr("index"), py::arg("name") = name);
            return res.attr("infer_objects")();
        },
        [&]() {
            // The note must never replace the real error: a distribution that cannot be made
            // is shown as the column itself.
            py::object text;
            try {
                text = py::str(py::tuple(attr("value_counts_weight")(data))[1]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                text = py::str(data);
            }
            return tvx::msgn("1155", py::make_tuple(name, text));
        });
}

py::object auto_round(py::object dats, py::object ex_cols, py::object default_spec_value, py::object spec_values,
                      py::object default_trunc_int, py::object trunc_ints) {
    py::object columns = dats.attr("columns");
    py::object keep = columns.attr("isin")(ex_cols).attr("__invert__")();
    py::object selected = dats.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
    py::object round_one = attr("auto_round_one");
    py::list rounded;
    py::object sel_columns = selected.attr("columns");
    py::object iloc = selected.attr("iloc");
    for (std::size_t j = 0; j < py::len(sel_columns); ++j) {
        py::object name = sel_columns[py::int_(j)];
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
        rounded.append(round_one(column, spec_values.attr("get")(name, default_spec_value),
                                 trunc_ints.attr("get")(name, default_trunc_int)));
    }
    // Written back only once every column is done, so a failure leaves the table unchanged.
    py::object positions = py::module_::import("numpy").attr("flatnonzero")(keep);
    for (std::size_t j = 0; j < rounded.size(); ++j) dats.attr("isetitem")(positions[py::int_(j)], rounded[j]);
    return dats;
}

}  // namespace cutter
