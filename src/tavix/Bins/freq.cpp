// Equal-frequency binning: one variable (_x1FreqBin), every column of a table in the calling
// process (FreqBin) or in a pool of worker processes with a progress monitor (FreqBin_mp).
#include <string>

#include "bins.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "weights.hpp"

namespace tvx::bins {

namespace {

py::object true_divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The equal-frequency functions' settings in their valid ranges (the flow's settings table), before
// anything is cut.
void check_settings(const char* function, py::handle freqBin_cnt) {
    py::dict given;
    given["freqBin_cnt"] = freqBin_cnt;
    module_attr("tavix.Config", "check_arguments")(function, given);
}

std::string fraction(long long count, long long total) {
    return std::to_string(count) + "/" + std::to_string(total) + "...";
}

// What FreqBin reads once for the whole table when _x1FreqBin and freq_cut are the package's own:
// the float64 columns as arrays (views into the table where it is one float64 block) and the
// rows' weights, so that those columns are cut with no series per column. Another column, or a
// column that the array cut declines, goes through _x1FreqBin as before.
class TableColumns {
  public:
    // Whatever fails here (a table or weights of an unusual kind) leaves every column to
    // _x1FreqBin, which meets the failure where it always did.
    TableColumns(py::handle X, py::handle weight, std::size_t columns) {
        try {
            read(X, weight, columns);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            on_ = false;
        }
    }

    // The values of column j (labelled `col`) as a float64 array, or none when it is not one.
    py::object column(py::handle X, std::size_t j, py::handle col) const {
        if (!on_ || !is_float_[j]) return py::none();
        if (!one_block_) return X[col].attr("to_numpy")();
        const py::ssize_t shape[1] = {matrix_.shape(0)};
        const py::ssize_t strides[1] = {matrix_.strides(0)};
        const char* start = static_cast<const char*>(matrix_.data()) + static_cast<py::ssize_t>(j) * matrix_.strides(1);
        return py::array(matrix_.dtype(), shape, strides, start, matrix_);
    }

    // The weights as the array cut takes them: None when every row counts 1.
    py::handle weights() const { return weights_; }

  private:
    void read(py::handle X, py::handle weight, std::size_t columns) {
        if (!tvx::none_replaced("tavix.Bins", {"_x1FreqBin", "freq_cut"}) ||
            !tvx::none_replaced("tavix.Tool", {"_aligned_weights"}))
            return;
        py::object pd = py::module_::import("pandas");
        py::object np = py::module_::import("numpy");
        if (!py::isinstance(X, pd.attr("DataFrame")) || !tvx::py_truthy(X.attr("columns").attr("is_unique"))) return;
        const std::size_t rows = py::len(X.attr("index"));
        if (!weight.is_none()) {
            // freq_cut counts rows when a weight series of the rows' length holds 1 everywhere
            // (its own values, as they lie), and otherwise pairs the weights with the rows.
            if (!py::isinstance(weight, pd.attr("Series")) || py::len(weight) != rows) return;
            py::object raw = weight.attr("to_numpy")();
            const std::string kind = py::str(raw.attr("dtype"));
            if (kind != "int64" && kind != "float64") return;
            if (!tvx::py_truthy(raw.attr("__eq__")(1).attr("all")())) {
                py::object aligned = tvx::module_attr("tavix.Tool", "_aligned_weights")(weight, X.attr("index"));
                weights_ = aligned.attr("to_numpy")(py::arg("dtype") = "float64");
                if (py::len(weights_) != rows) return;
            }
        }
        py::object float64 = np.attr("dtype")("float64");
        py::list dtypes = X.attr("dtypes").attr("tolist")();
        if (dtypes.size() != columns) return;
        bool all_float = true;
        for (py::handle d : dtypes) {
            is_float_.push_back(d.equal(float64));
            all_float = all_float && is_float_.back();
        }
        if (all_float && columns > 0) {
            // One float64 block gives its values as one array, each column a view of it.
            py::array matrix = X.attr("to_numpy")();
            if (matrix.ndim() == 2 && matrix.dtype().equal(float64) &&
                static_cast<std::size_t>(matrix.shape(1)) == columns &&
                static_cast<std::size_t>(matrix.shape(0)) == rows) {
                matrix_ = matrix;
                one_block_ = true;
            }
        }
        on_ = true;
    }

    bool on_ = false;
    bool one_block_ = false;  // matrix_ holds the table's values
    std::vector<bool> is_float_;
    py::array matrix_;
    py::object weights_ = py::none();
};

// The first text value of a column held as objects or strings, or an empty handle. Read only once
// a cut has failed.
py::object first_text(py::handle x) {
    py::object dtype = x.attr("dtype");
    if (!py::hasattr(dtype, "kind") || py::str(dtype.attr("kind")).cast<std::string>() != "O") return py::object();
    py::array values = x.attr("to_numpy")(py::arg("dtype") = "object");
    if (values.ndim() != 1) return py::object();
    PyObject* const* at = static_cast<PyObject* const*>(values.data());
    const py::ssize_t step = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
    for (py::ssize_t i = 0; i < values.shape(0); ++i)
        if (PyUnicode_Check(at[i * step])) return py::reinterpret_borrow<py::object>(at[i * step]);
    return py::object();
}

}  // namespace

py::object x1_freq_bin(py::object x, py::object weight, py::object freqBin_cnt, py::object spec_value,
                       py::object is_cate, py::object is_order, py::object no_wild_treat, py::object order_list,
                       py::object y, py::object y_label, py::object unorder_combine_thv, py::object Q_info) {
    check_settings("_x1FreqBin", freqBin_cnt);
    x = tvx::decimal_values(x, tvx::numbers_unless(py_equal(is_cate, py::bool_(true))));
    weight = tvx::target_or_weight_numbers(weight);
    y = tvx::target_or_weight_numbers(y);
    check_two_classes(y, y_label, "y");
    if (weight.is_none())
        weight = py::module_::import("pandas").attr("Series")(1, py::arg("index") = x.attr("index"));
    weight.attr("name") = "__weight";
    const bool categorical = py_equal(is_cate, py::bool_(true));
    py::object encoder;
    if (categorical) {
        py::tuple coded = bins_attr("cate_to_num")(
            py::arg("dat") = x, py::arg("is_order") = is_order, py::arg("spec_value") = spec_value,
            py::arg("no_wild_treat") = no_wild_treat, py::arg("order_list") = order_list, py::arg("y") = y,
            py::arg("y_label") = y_label, py::arg("weight") = weight,
            py::arg("unorder_combine_thv") = unorder_combine_thv);
        x = coded[0];
        encoder = coded[1];
    }
    py::object threshold = true_divide(py::int_(1), freqBin_cnt);
    py::object minimum = true_divide(py::float_(0.7), freqBin_cnt);
    py::object bins;
    try {
        bins = bins_attr("freq_cut")(x, threshold, minimum, py::arg("weight") = weight,
                                     py::arg("spec_value") = spec_value);
    } catch (py::error_already_set& e) {
        // A text column binned as numbers fails on its first text: the note says how to bin it.
        if (!categorical && e.matches(PyExc_Exception)) {
            py::object text;
            try {
                text = first_text(x);
            } catch (py::error_already_set& inner) {
                if (!inner.matches(PyExc_Exception)) throw;
            }
            if (text) tvx::add_note(e, msgn("bins_text_not_categorical", py::make_tuple(x.attr("name"), py::repr(text))));
        }
        throw;
    }
    if (categorical) {
        py::object to_cate = bins_attr("numInterval_to_cateBin");
        py::list cate_bins;
        for (py::handle b : bins) cate_bins.append(to_cate(encoder, b));
        bins = cate_bins;
    }
    if (!Q_info.is_none()) Q_info.attr("put")(x.attr("name"));
    return bins;
}

py::dict freq_bin(py::object X, py::object y, py::object y_label, py::object weight, py::object freqBin_cnt,
                  py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                  py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat) {
    check_settings("FreqBin", freqBin_cnt);
    X = tvx::decimal_values(X, tvx::numbers_but_categories(order_cate_vars, unorder_cate_vars));
    y = tvx::target_or_weight_numbers(y);
    check_two_classes(y, y_label, "y");
    weight = tvx::target_or_weight_numbers(weight);
    tvx::check_weight_sets(weight, "weight");
    py::dict result;
    py::list cols(X.attr("columns"));
    const long long total = static_cast<long long>(cols.size());
    long long count = 0;
    tvx::write_stdout(py::str("        " + tvx::str_of(label("Completion")) + ":" + fraction(count, total)));
    py::object now = bins_attr("datetime").attr("now");
    py::object last_report = now();
    const TableColumns table(X, weight, cols.size());
    py::object cut_array = py::module_::import("tavix.Cutter").attr("_freq_cut_array");
    py::object threshold, minimum;  // made at the first column cut as an array
    bool renamed = false;
    std::size_t j = 0;
    for (py::handle col : cols) {
        tvx::with_note(
            [&]() {
                const VariableKind kind = variable_kind(col, spec_value, default_spec_value, order_cate_vars,
                                                        unorder_cate_vars, no_wild_treat, default_no_wild_treat);
                const py::object& spec = kind.spec_value;
                const bool is_cate = kind.is_cate, is_order = kind.is_order;
                py::object bins = py::none();
                py::object values = is_cate ? py::object(py::none()) : table.column(X, j, col);
                if (!values.is_none()) {
                    // As _x1FreqBin would: the weight series renamed, the bin count turned into
                    // shares, then the cut. Any failure is left to _x1FreqBin, which meets it again
                    // where it arises and reports it as before.
                    try {
                        if (!renamed && !weight.is_none()) weight.attr("name") = "__weight";
                        renamed = true;
                        if (!threshold) {
                            threshold = true_divide(py::int_(1), freqBin_cnt);
                            minimum = true_divide(py::float_(0.7), freqBin_cnt);
                        }
                        bins = cut_array(values, table.weights(), spec, threshold, minimum);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        bins = py::none();
                    }
                }
                if (bins.is_none()) bins = bins_attr("_x1FreqBin")(
                    py::arg("x") = X[col], py::arg("weight") = weight, py::arg("freqBin_cnt") = freqBin_cnt,
                    py::arg("spec_value") = spec, py::arg("is_cate") = is_cate, py::arg("is_order") = is_order,
                    py::arg("no_wild_treat") = kind.no_wild_treat(), py::arg("order_list") = kind.order_list(),
                    py::arg("y") = y, py::arg("y_label") = y_label,
                    py::arg("unorder_combine_thv") = kind.unorder_combine_thv());
                result[col] = bins;
                ++count;
                py::object current = now();
                // Whole seconds of the elapsed time, days not counted (timedelta.seconds).
                long long seconds = (current - last_report).attr("seconds").cast<long long>();
                if (seconds > 15) {
                    last_report = current;
                    if (count != total) tvx::write_stdout(py::str("  " + fraction(count, total)));
                }
                if (count == total) tvx::print_line(py::str("  " + fraction(total, total)));
            },
            [&]() { return tvx::msg1("1044", col); });
        ++j;
    }
    say_rounding_merges(X, cols, spec_value, default_spec_value, order_cate_vars, unorder_cate_vars, py::none());
    return result;
}

py::dict freq_bin_mp(py::object X, py::object y, py::object y_label, py::object weight, py::object freqBin_cnt,
                     py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                     py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat,
                     py::object cores) {
    tvx::PooledCall pooled;  // a daemon thread's call stops as the interpreter exits
    check_settings("FreqBin_mp", freqBin_cnt);
    X = tvx::decimal_values(X, tvx::numbers_but_categories(order_cate_vars, unorder_cate_vars));
    y = tvx::target_or_weight_numbers(y);
    check_two_classes(y, y_label, "y");
    weight = tvx::target_or_weight_numbers(weight);
    tvx::check_weight_sets(weight, "weight");
    py::list cols(X.attr("columns"));
    MonitoredRun run;
    run.driver = "FreqBin_mp";
    run.total = static_cast<py::ssize_t>(cols.size());
    run.poll_seconds = 5.0;
    run.cores = pool_size(cores, 0);
    run.cells = table_cells(X, cols.size());
    run.worker = bins_attr("_x1FreqBin");
    run.failure_message = "1044";
    run.costs = binning_costs(X, cols, run.cores);
    RoundingMerges merges(X, cols, spec_value, default_spec_value, order_cate_vars, unorder_cate_vars, py::none());
    run.while_waiting = [&merges]() { return merges.step(); };
    std::vector<py::object> results = run_monitored(run, cols, [&](py::handle c, py::handle queue) {
        const VariableKind kind = variable_kind(c, spec_value, default_spec_value, order_cate_vars,
                                                unorder_cate_vars, no_wild_treat, default_no_wild_treat);
        return py::make_tuple(X[c], weight, freqBin_cnt, kind.spec_value, kind.is_cate, kind.is_order,
                              kind.no_wild_treat(), kind.order_list(), y, y_label, kind.unorder_combine_thv(), queue);
    });
    py::dict result;
    for (std::size_t i = 0; i < results.size(); ++i) result[cols[i]] = results[i];
    merges.say();
    return result;
}

}  // namespace tvx::bins
