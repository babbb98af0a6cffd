// Optimal binning of one variable and of every variable of a table, in the calling thread or in
// a pool of worker processes.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "mono_shape.hpp"
#include "optimal_internal.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "weights.hpp"

namespace tvx::bins {

namespace {

// The initializer registered on `_x1Bin`: a stand-in may replace it on the class itself, which the
// module's attribute alone does not show.
PyObject* registered_search_init = nullptr;

// The methods the construction calls by name, as registered on `_x1Bin`.
constexpr const char* kSearchMethods[] = {"_calc_data_info", "get_bins", "shrink", "_spec_combine"};
PyObject* registered_search_methods[std::size(kSearchMethods)] = {};

py::object search_init_of(py::handle cls) { return cls.attr("__dict__")["__init__"]; }

// True while every method the construction calls by name is the registered one, so that only the
// module's own code sees the object while it is built.
bool own_search_methods(py::handle cls) {
    py::object methods = cls.attr("__dict__");
    for (std::size_t i = 0; i < std::size(kSearchMethods); ++i) {
        PyObject* m = PyMapping_GetItemString(methods.ptr(), kSearchMethods[i]);
        if (!m) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(m);
        if (m != registered_search_methods[i]) return false;
    }
    return true;
}

}  // namespace

void remember_optimal_entry_points(py::module_& m) {
    tvx::remember_own(m, {"_x1OptBin", "_x1Bin", "trancate_by_distr"});
    // the cut, the ordering and the labels of a construction's own tables stand for Cutter's
    // own functions while these hold
    tvx::remember_own(py::module_::import("tavix.Cutter"), {"_cut_codes", "sort_label", "gen_bins"});
    py::object cls = m.attr("_x1Bin");
    remember_assignment_hooks(cls);
    registered_search_init = search_init_of(cls).release().ptr();
    for (std::size_t i = 0; i < std::size(kSearchMethods); ++i)
        registered_search_methods[i] = py::object(cls.attr("__dict__")[kSearchMethods[i]]).release().ptr();
}

py::object construct_search(const SearchSettings& settings) {
    py::object cls = bins_attr("_x1Bin");
    if (!none_replaced_in("tavix.Bins", {"_x1Bin"}) || search_init_of(cls).ptr() != registered_search_init)
        return cls(**by_name(settings, kSearchFields));
    py::object self = cls.attr("__new__")(cls);
    // the object goes back to the caller only, which reads its bins and drops it
    x1bin_build(self, settings, own_search_methods(cls));
    return self;
}

py::object x1_opt_bin(const VariableSettings& s) {
    const std::optional<MonoShape> shape = MonoShape::from_code(s.mono);
    const bool automatic = shape && shape->kind == MonoShape::Kind::Suggested;
    py::object sgst_mono = s.sgst_mono;
    const py::object x_dats = tvx::decimal_values(s.x_dats, tvx::numbers_unless(py_equal(s.is_cate, py::bool_(true))));
    const py::object y_dats = tvx::target_or_weight_numbers(s.y_dats);
    const py::object weight_dats = tvx::target_or_weight_numbers(s.weight_dats);
    const py::object& train_name = s.train_name;
    if (automatic && is_none(sgst_mono) && is_none(train_name)) raise(PyExc_ValueError, msg("1040"));
    if (is_none(train_name) && is_dict(x_dats)) raise(PyExc_ValueError, msg("1041"));
    check_training_target(y_dats, train_name, "y_dats");
    check_two_classes(y_dats, s.y_label, "y_dats");

    py::object x = is_dict(x_dats) ? py::object(x_dats[train_name]) : x_dats;
    py::object y = is_dict(x_dats) ? py::object(y_dats[train_name]) : y_dats;
    py::object w = is_dict(weight_dats) ? py::object(weight_dats[train_name]) : weight_dats;

    const bool cate = py_equal(s.is_cate, py::bool_(true));
    py::object encoder = py::none();
    if (cate) {
        py::tuple coded = bins_attr("cate_to_num")(
            py::arg("dat") = x, py::arg("is_order") = s.is_order, py::arg("spec_value") = s.spec_value,
            py::arg("no_wild_treat") = s.no_wild_treat, py::arg("order_list") = s.order_list, py::arg("y") = y,
            py::arg("y_label") = s.y_label, py::arg("weight") = w,
            py::arg("unorder_combine_thv") = s.unorder_combine_thv);
        x = coded[0];
        encoder = coded[1];
    }
    if (automatic && is_none(sgst_mono)) {
        // The suggestion reads data sets by name: a single series stands for the training data set.
        py::object xs = x_dats, ys = y_dats, ws = weight_dats;
        if (!is_dict(x_dats)) {
            xs = py::dict();
            xs[train_name] = x_dats;
            ys = py::dict();
            ys[train_name] = y_dats;
        }
        if (!is_none(weight_dats) && !is_dict(weight_dats)) {
            // one weight series weighs the training data set; the others weigh 1 per row
            py::dict by_name;
            for (py::handle k : xs) by_name[k] = py_equal(k, train_name) ? weight_dats : py::none();
            ws = by_name;
        }
        sgst_mono = bins_attr("_x1MonoSuggest")(xs, ys, ws, train_name, s.spec_value, s.is_cate, s.is_order,
                                                s.no_wild_treat, s.order_list, s.y_label);
    }
    py::object search = construct_search(search_settings(s, x, y, w, sgst_mono));
    py::object bins = search.attr("bins");
    if (cate && is_none(s.cust_bin)) {
        py::object back = bins_attr("numInterval_to_cateBin");
        py::list converted;
        for (py::handle b : bins) converted.append(back(encoder, b));
        bins = converted;
    }
    if (s.Q_info && !is_none(s.Q_info)) s.Q_info.attr("put")(x.attr("name"));
    return bins;
}

namespace {

// The variables binned: the columns of the table, or of the training data set's table.
py::list binned_columns(const DriverSettings& d) {
    py::object table = is_dict(d.X_dats) ? py::object(d.X_dats[d.train_name]) : d.X_dats;
    return py::list(table.attr("columns"));
}

// The variables' columns as `__i_dats` takes them from the data sets, taken a run of them at a
// time before the run's variables are binned. Between two variables the library's fits leave
// pandas' code and data cold, and one column taken then costs several times what it costs among
// a run of them. The columns are the objects the loop would take itself (views of the tables,
// or what the tables hand out for them); a run keeps at most kRun of them alive beyond their
// turn. A column that cannot be taken ends the run early, the error set aside: the loop takes
// that column itself, where the error arises again and is reported for its variable as before.
class ColumnsAhead {
public:
    ColumnsAhead(const DriverSettings& d, const py::list& cols) : d_(d), cols_(cols) {}

    // Variable j's column, or an empty handle where the loop is to take it itself.
    py::object take(std::size_t j) {
        if (j >= from_ + taken_.size() && !failed_) fill(j);
        if (j < from_ || j >= from_ + taken_.size()) return py::object();
        return std::move(taken_[j - from_]);
    }

private:
    static constexpr std::size_t kRun = 64;

    void fill(std::size_t j) {
        taken_.clear();
        from_ = j;
        const std::size_t end = std::min(cols_.size(), j + kRun);
        for (std::size_t i = j; i < end; ++i) {
            try {
                taken_.push_back(i_dats(d_.X_dats, cols_[i]));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failed_ = true;
                break;
            }
        }
    }

    const DriverSettings& d_;
    const py::list& cols_;
    std::vector<py::object> taken_;
    std::size_t from_ = 0;
    bool failed_ = false;
};

}  // namespace

namespace {

// The interval (or category) bins of a bin list, special-value groups and combine bins aside.
long plain_bin_count(py::handle bins) {
    long n = 0;
    for (py::handle b : bins) {
        if (!py::isinstance<py::str>(b)) continue;
        const std::string text = b.cast<std::string>();
        if (!text.empty() && (text[0] == '[' || text[0] == '(' || text[0] == '<')) ++n;
    }
    return n;
}

// The training data set's event rate (weighted where weights are given).
double training_event_rate(const DriverSettings& d) {
    py::object y = is_dict(d.X_dats) ? py::object(d.y_dats[d.train_name]) : d.y_dats;
    py::object w = is_dict(d.weight_dats) ? py::object(d.weight_dats[d.train_name]) : d.weight_dats;
    py::object np = py::module_::import("numpy");
    py::object target = np.attr("asarray")(recode_target(y, d.y_label), py::arg("dtype") = "float64");
    py::object weights = is_none(w) ? np.attr("ones_like")(target)
                                    : np.attr("asarray")(w, py::arg("dtype") = "float64");
    return py::float_(np.attr("nansum")(target * weights)).cast<double>() /
           py::float_(np.attr("nansum")(weights)).cast<double>();
}

// At a low event rate the least event-rate step between bins (rate_gain_min, an absolute rate)
// can exceed every step the data hold: such a variable ends in one bin, whatever its information.
// Each variable left with one bin by its own settings, whose step is not well below the training
// event rate (above a quarter of it), is binned again, at most two bins, without that rule; where
// the data then allow two bins, the rule (not the data) made the one bin, and one line lists those
// variables with the training event rate and the setting to look at. A step well below the event
// rate is the rule doing its work on a variable without information, so ordinary runs are neither
// told nor binned twice.
void say_rate_gain_one_bins(const DriverSettings& d, const py::list& cols, const py::dict& out) {
    py::list named;
    py::object gain_shown;
    std::optional<double> rate;
    for (py::handle col : cols) {
        if (!out.contains(col) || plain_bin_count(out[col]) != 1) continue;
        VariableSettings settings = variable_settings(d, col);
        if (!is_none(settings.cust_bin) || is_none(settings.rate_gain_min)) continue;
        const double step = py::float_(settings.rate_gain_min).cast<double>();
        if (!(step > 0.0)) continue;
        if (!rate) rate = training_event_rate(d);
        if (!(step > *rate / 4.0)) continue;
        const py::object gain = settings.rate_gain_min;
        settings.rate_gain_min = py::none();
        settings.bin_cnt_max = py::int_(2);
        settings.mono = py::str("N");
        settings.sgst_mono = py::none();
        settings.Q_info = py::none();
        bool two = false;
        HeldLines quiet(true);  // the variable's binning itself said what there is to say
        try {
            two = plain_bin_count(x1_opt_bin(settings)) >= 2;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the variable was binned: this second look only informs
        }
        if (!two) continue;
        named.append(col);
        if (!gain_shown) gain_shown = gain;
    }
    if (py::len(named) == 0) return;
    py::list names;
    for (py::handle v : named) names.append(py::str(v));
    const std::string key = counted("3107", static_cast<long long>(py::len(named)));
    print_line(msgn(key.c_str(), py::make_tuple(py::len(named), gain_shown,
                                                py::str("{:.4%}").attr("format")(py::float_(*rate)),
                                                py::str(", ").attr("join")(names))));
}

}  // namespace

// The numeric settings of the drivers in their valid ranges (the flow's settings table), checked
// before any variable is binned: a limit of 3.7 bins or a share of 0.9 would otherwise bin every
// variable quietly into a wrong or a single bin.
void check_driver_ranges(const DriverSettings& d, const char* function) {
    module_attr("tavix.Config", "check_arguments")(function, by_name(d, kDriverFields));
}

py::object opt_bin(const DriverSettings& given) {
    DriverSettings d = given;
    d.X_dats = tvx::decimal_values(given.X_dats, tvx::numbers_but_categories(d.order_cate_vars, d.unorder_cate_vars));
    d.y_dats = tvx::target_or_weight_numbers(given.y_dats);
    d.weight_dats = tvx::target_or_weight_numbers(given.weight_dats);
    py::dict out;
    if (is_none(d.train_name) && is_dict(d.X_dats)) raise(PyExc_ValueError, msg("1041"));
    check_driver_ranges(d, "OptBin");
    tvx::check_weight_sets(d.weight_dats, "weight_dats");
    check_training_target(d.y_dats, d.train_name, "y_dats");
    check_two_classes(d.y_dats, d.y_label, "y_dats");
    py::list cols = binned_columns(d);
    const py::ssize_t total = py::len(cols);
    py::ssize_t count = 0;
    py::object mark = local_now();
    progress_opening(total);
    // The module's own one-variable binning takes the settings as they are; a stand-in, by name.
    py::object worker = bins_attr("_x1OptBin");
    const bool own_worker = none_replaced_in("tavix.Bins", {"_x1OptBin"});
    SharedTableScope shared;  // the variables share the target, the weights and their labels
    HeldLines said;  // what the variables' searches say, after the progress text
    ColumnsAhead columns(d, cols);
    std::size_t j = 0;
    for (py::handle col : cols) {
        py::object v = py::reinterpret_borrow<py::object>(col);
        const std::size_t at = j++;
        with_note(
            [&] {
                const VariableSettings settings = variable_settings(d, v, columns.take(at));
                out[v] = own_worker ? x1_opt_bin(settings) : worker(**by_name(settings, kVariableFields));
                ++count;
                py::object now = local_now();
                if (seconds_part(now, mark) > 20) {
                    mark = now;
                    if (count != total) progress_update(count, total);
                }
                if (count == total) progress_closing(total);
            },
            [&] { return msg1("1043", v); });
    }
    say_rounding_merges(is_dict(d.X_dats) ? py::object(d.X_dats[d.train_name]) : d.X_dats, cols, d.spec_value,
                        d.default_spec_value, d.order_cate_vars, d.unorder_cate_vars, d.cust_bins);
    said.release();
    say_rate_gain_one_bins(d, cols, out);
    return out;
}

py::object opt_bin_mp(const DriverSettings& given) {
    tvx::PooledCall pooled;  // a daemon thread's call stops as the interpreter exits
    DriverSettings d = given;
    d.X_dats = tvx::decimal_values(given.X_dats, tvx::numbers_but_categories(d.order_cate_vars, d.unorder_cate_vars));
    d.y_dats = tvx::target_or_weight_numbers(given.y_dats);
    d.weight_dats = tvx::target_or_weight_numbers(given.weight_dats);
    check_driver_ranges(d, "OptBin_mp");
    tvx::check_weight_sets(d.weight_dats, "weight_dats");
    check_training_target(d.y_dats, d.train_name, "y_dats");
    check_two_classes(d.y_dats, d.y_label, "y_dats");
    py::list cols = binned_columns(d);
    RoundingMerges merges(is_dict(d.X_dats) ? py::object(d.X_dats[d.train_name]) : d.X_dats, cols, d.spec_value,
                          d.default_spec_value, d.order_cate_vars, d.unorder_cate_vars, d.cust_bins);
    MonitoredRun run;
    run.driver = "OptBin_mp";
    run.total = static_cast<py::ssize_t>(py::len(cols));
    run.poll_seconds = 10.0;
    run.cores = pool_size(d.cores, 1);
    {
        py::object train = is_dict(d.X_dats) ? py::object(d.X_dats[d.train_name]) : d.X_dats;
        run.cells = table_cells(train, cols.size());
        run.costs = binning_costs(train, cols, run.cores);
    }
    run.worker = bins_attr("_x1OptBin");
    run.failure_message = "1043";
    run.while_waiting = [&merges]() { return merges.step(); };
    HeldLines said;  // what the searches run in this process say, after the progress text
    // The pool's tasks take their arguments by position (the queue last): the settings in
    // `_x1OptBin`'s parameter order, its Q_info the queue.
    std::vector<py::object> results = run_monitored(run, cols, [&](py::handle v, py::handle queue) {
        VariableSettings settings = variable_settings(d, v);
        settings.Q_info = py::reinterpret_borrow<py::object>(queue);
        return in_order(settings, kVariableFields);
    });
    py::dict out;
    for (std::size_t i = 0; i < results.size(); ++i) out[cols[i]] = results[i];
    merges.say();
    said.release();
    say_rate_gain_one_bins(d, cols, out);
    return out;
}

}  // namespace tvx::bins
