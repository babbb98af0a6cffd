// Optimal binning of one variable and of every variable of a table, in the calling thread or in
// a pool of worker processes.
#include "optimal_internal.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "weights.hpp"

namespace tvx::bins {

py::object x1_opt_bin(py::object x_dats, py::object y_dats, py::object y_label, py::object weight_dats,
                      py::object train_name, py::object mono, py::object sgst_mono, py::object distr_min,
                      py::object rate_gain_min, py::object bin_cnt_max, py::object spec_value,
                      py::object spec_distr_min, py::object default_spec_distr_min, py::object spec_comb_policy,
                      py::object default_spec_comb_policy, py::object is_cate, py::object is_order,
                      py::object no_wild_treat, py::object order_list, py::object unorder_combine_thv,
                      py::object cust_bin, py::object optBin_prcs, py::object Q_info) {
    // Automatic monotonicity ("A") needs either a given suggestion or a training data set to
    // derive one from.
    const bool automatic = py_equal(mono, py::str("A"));
    if (automatic && is_none(sgst_mono) && is_none(train_name)) raise(PyExc_ValueError, msg("1040"));
    // Dict inputs hold several data sets, and without train_name none of them can be picked as the
    // training data.
    if (is_none(train_name) && is_dict(x_dats)) raise(PyExc_ValueError, msg("1041"));

    py::object x = is_dict(x_dats) ? py::object(x_dats[train_name]) : x_dats;
    py::object y = is_dict(x_dats) ? py::object(y_dats[train_name]) : y_dats;
    // A weight that is not a dict is used as given, whether it is one series or None.
    py::object w = is_dict(weight_dats) ? py::object(weight_dats[train_name]) : weight_dats;

    const bool cate = py_equal(is_cate, py::bool_(true));
    py::object encoder = py::none();
    // Categorical x is encoded to numbers by cate_to_num; the returned encoder maps the numeric
    // bins back at the end.
    if (cate) {
        py::tuple coded = bins_attr("cate_to_num")(
            py::arg("dat") = x, py::arg("is_order") = is_order, py::arg("spec_value") = spec_value,
            py::arg("no_wild_treat") = no_wild_treat, py::arg("order_list") = order_list, py::arg("y") = y,
            py::arg("y_label") = y_label, py::arg("weight") = w, py::arg("unorder_combine_thv") = unorder_combine_thv);
        x = coded[0];
        encoder = coded[1];
    }
    if (automatic && is_none(sgst_mono)) {
        // The suggestion reads data sets by name: a single series stands for the training data set.
        py::object xs = x_dats, ys = y_dats, ws = weight_dats;
        // A single series is wrapped under train_name; no weights stay None.
        if (!is_dict(x_dats)) {
            xs = py::dict();
            xs[train_name] = x_dats;
            ys = py::dict();
            ys[train_name] = y_dats;
        }
        if (!is_none(weight_dats) && !is_dict(weight_dats)) {
            // one weight series weighs the training data set; the others weigh 1 per row
            py::dict by_name;
            // Example: data sets 'train' and 'test' with one series w give {'train': w, 'test':
            // None}.
            for (py::handle k : xs) by_name[k] = py_equal(k, train_name) ? weight_dats : py::none();
            ws = by_name;
        }
        sgst_mono = bins_attr("_x1MonoSuggest")(xs, ys, ws, train_name, spec_value, is_cate, is_order,
                                                no_wild_treat, order_list, y_label);
    }
    py::object search = bins_attr("_x1Bin")(x, y, y_label, w, mono, sgst_mono, distr_min, rate_gain_min,
                                            bin_cnt_max, spec_value, spec_distr_min, default_spec_distr_min,
                                            spec_comb_policy, default_spec_comb_policy, cust_bin, optBin_prcs);
    py::object bins = search.attr("bins");
    // Custom bins come back from the search without this conversion to categories.
    if (cate && is_none(cust_bin)) {
        py::object back = bins_attr("numInterval_to_cateBin");
        py::list converted;
        for (py::handle b : bins) converted.append(back(encoder, b));
        bins = converted;
    }
    // Reports the finished variable's name on the queue that the pool driver appends as the last
    // argument.
    if (!is_none(Q_info)) Q_info.attr("put")(x.attr("name"));
    return bins;
}

namespace {

// The variables binned: the columns of the table, or of the training data set's table.
py::list binned_columns(const py::dict& p) {
    py::object X = p["X_dats"];
    py::object table = is_dict(X) ? py::object(X[p["train_name"]]) : X;
    return py::list(table.attr("columns"));
}

// The 22 arguments of one variable's binning (the settings resolved for variable v).
py::list variable_args(const py::dict& p, py::handle v) {
    // Each setting is entry v of its mapping, else the given fallback.
    auto get = [&](const char* name, py::handle fallback) { return entry_or(p[name], v, fallback); };
    const bool is_order = has_key(p["order_cate_vars"], v);
    // An ordered categorical variable is always categorical too.
    const bool is_cate = is_order || has_key(p["unorder_cate_vars"], v);
    py::list a;
    a.append(i_dats(p["X_dats"], v));
    a.append(p["y_dats"]);
    a.append(p["y_label"]);
    a.append(p["weight_dats"]);
    a.append(p["train_name"]);
    // The order must match x1_opt_bin's parameters by position, up to cust_bin and optBin_prcs;
    // Q_info is left out here and appended only by the pool driver.
    a.append(get("mono", p["default_mono"]));
    a.append(get("sgst_monos", py::none()));
    a.append(get("distr_min", p["default_distr_min"]));
    a.append(get("rate_gain_min", p["default_rate_gain_min"]));
    a.append(get("bin_cnt_max", p["default_bin_cnt_max"]));
    a.append(get("spec_value", p["default_spec_value"]));
    a.append(get("spec_distr_min", py::none()));
    a.append(p["default_spec_distr_min"]);
    a.append(get("spec_comb_policy", py::none()));
    a.append(p["default_spec_comb_policy"]);
    a.append(py::bool_(is_cate));
    a.append(py::bool_(is_order));
    a.append(get("no_wild_treat", p["default_no_wild_treat"]));
    // Entry v of order_cate_vars fills order_list, and entry v of unorder_cate_vars fills
    // unorder_combine_thv.
    a.append(get("order_cate_vars", py::none()));
    a.append(get("unorder_cate_vars", py::none()));
    a.append(get("cust_bins", py::none()));
    a.append(p["optBin_prcs"]);
    return a;
}

}  // namespace

py::object opt_bin(const py::dict& p) {
    py::dict out;
    // The same training-name check as x1_opt_bin, made before any variable is binned.
    if (is_none(p["train_name"]) && is_dict(p["X_dats"])) raise(PyExc_ValueError, msg("1041"));
    // Weights are checked once for all variables, not once per variable.
    tvx::check_weight_sets(p["weight_dats"], "weight_dats");
    py::list cols = binned_columns(p);
    const py::ssize_t total = py::len(cols);
    py::ssize_t count = 0;
    py::object mark = local_now();
    progress_opening(total);
    py::object worker = bins_attr("_x1OptBin");
    for (py::handle col : cols) {
        py::object v = py::reinterpret_borrow<py::object>(col);
        // On failure, with_note adds message 1043 naming the variable v.
        with_note(
            [&] {
                py::tuple args = py::tuple(variable_args(p, v));
                out[v] = worker(*args);
                ++count;
                py::object now = local_now();
                // Progress is written at most once per 20 seconds since the last mark; the last
                // variable skips the update and writes the closing line instead.
                if (seconds_part(now, mark) > 20) {
                    mark = now;
                    if (count != total) progress_update(count, total);
                }
                if (count == total) progress_closing(total);
            },
            [&] { return msg1("1043", v); });
    }
    return out;
}

py::object opt_bin_mp(const py::dict& p) {
    tvx::check_weight_sets(p["weight_dats"], "weight_dats");
    py::list cols = binned_columns(p);
    MonitoredRun run;
    run.driver = "OptBin_mp";
    run.total = static_cast<py::ssize_t>(py::len(cols));
    run.poll_seconds = 10.0;
    // At least 1 is passed as a fallback to pool_size; how it resolves cores is up to pool_size.
    run.cores = pool_size(p["cores"], 1);
    {
        py::object X = p["X_dats"];
        py::object train = is_dict(X) ? py::object(X[p["train_name"]]) : X;
        run.cells = table_cells(train, cols.size());
        // Cell counts and binning costs are measured on the training table only.
        run.costs = binning_costs(train, cols, run.cores);
    }
    run.worker = bins_attr("_x1OptBin");
    run.failure_message = "1043";
    // Each task gets the same 22 arguments as the sequential driver, plus the run's queue as
    // Q_info.
    std::vector<py::object> results = run_monitored(run, cols, [&](py::handle v, py::handle queue) {
        py::list args = variable_args(p, v);
        args.append(queue);
        return py::tuple(args);
    });
    py::dict out;
    // Results are paired with columns by position, so they must come back in cols order.
    for (std::size_t i = 0; i < results.size(); ++i) out[cols[i]] = results[i];
    return out;
}

}  // namespace tvx::bins
