/*
 * Runs shared steps of a scorecard flow on a Python flow object. These include widening and
 * collecting bins over every data set, sending binning to a single- or multi-process Python
 * function by no_cores, scaling and filling the card, merging pre-filter results, WOE per data
 * set, the suggestion and bin sheet tables, and the predictions. Settings are read from attributes
 * of self at call time. Results go back into self (woes, preds, filtered_cols, used_cols) or into
 * the dicts passed in. The Python functions that do the work come in as handles. Data sets are
 * reached through self.datas, a mapping from use to name to table, and through self._get_Xyw.
 */
#include "flow_shared.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "flow_common.hpp"
#include "kernels/score_points.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

namespace {

py::list keys_of(py::handle mapping) { return py::list(py::object(mapping.attr("keys")())); }

}  // namespace

// Each data set in turn cuts every non-categorical column against the current list and stores item
// 2 of the cut's result back into bins. A later data set therefore cuts against lists that earlier
// ones widened. The passed dict is changed in place and also returned.
py::object ext_bins(py::object self, py::object bins, py::handle cut_by_bins) {
    py::object datas = self.attr("datas");
    py::list cols = keys_of(bins);
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            // Passing cols limits X to the variables that bins holds lists for.
            py::object X = self.attr("_get_Xyw")(use, name, cols)[py::int_(0)];
            for (py::handle col : py::list(X.attr("columns"))) {
                // Category lists are never widened.
                if (py_contains(self.attr("order_cate_vars"), col)) continue;
                if (py_contains(self.attr("unorder_cate_vars"), col)) continue;
                // A failure gets the 1007 note naming the column that failed.
                with_note(
                    [&] {
                        py::object cut = py::reinterpret_borrow<py::object>(cut_by_bins)(X[col], bins[col]);
                        bins[col] = cut[py::int_(2)];
                    },
                    [&] { return msg1("1007", col); });
            }
        }
    }
    return bins;
}

// Builds a nested dict of use, then name, then the result of get_bins_stats, for the chosen data
// sets.
py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names,
                         py::handle get_bins_stats) {
    py::dict nest;
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        // A None filter keeps every use, and otherwise only uses contained in dat_uses are kept.
        // dat_names below works the same way.
        if (!dat_uses.is_none() && !py_contains(dat_uses, use)) continue;
        py::dict per_use;
        for (py::handle name : keys_of(datas[use])) {
            if (!dat_names.is_none() && !py_contains(dat_names, name)) continue;
            py::tuple xyw = self.attr("_get_Xyw")(use, name);
            // Lists that this data set widens are written back into `bins` before the next one.
            per_use[name] = py::reinterpret_borrow<py::object>(get_bins_stats)(
                xyw[0], xyw[1], bins, xyw[2], py::arg("y_label") = self.attr("y_label"));
        }
        nest[use] = per_use;
    }
    return nest;
}

namespace {

// The comparison uses Python ==, so 1, 1.0 and True all mean a single process. An error raised by
// the comparison propagates.
bool single_process(py::handle self) {
    int r = PyObject_RichCompareBool(self.attr("no_cores").ptr(), py::int_(1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The values are appended in the listed order because the binning functions take them by position.
void append_settings(py::list& args, py::handle self, std::initializer_list<const char*> names) {
    for (const char* name : names) args.append(self.attr(name));
}

}  // namespace

py::object freq_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle freq_bin,
                        py::handle freq_bin_mp) {
    py::list args;
    args.append(X);
    args.append(y);
    args.append(self.attr("y_label"));
    args.append(w);
    append_settings(args, self, {"freqBin_cnt", "spec_value", "default_spec_value", "order_cate_vars",
                                 "unorder_cate_vars", "no_wild_treat", "default_no_wild_treat"});
    // The single-process function gets no core count. The pool function gets no_cores as its last
    // argument.
    if (single_process(self)) return py::reinterpret_borrow<py::object>(freq_bin)(*py::tuple(args));
    args.append(self.attr("no_cores"));
    return py::reinterpret_borrow<py::object>(freq_bin_mp)(*py::tuple(args));
}

py::object optimal_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           const char* prcs_setting, py::handle opt_bin, py::handle opt_bin_mp) {
    py::list args;
    args.append(X);
    args.append(y);
    args.append(self.attr("y_label"));
    args.append(w);
    args.append(train_name);
    append_settings(args, self,
                    {"mono", "default_mono", "mono_suggests", "distr_min", "default_distr_min", "rate_gain_min",
                     "default_rate_gain_min", "bin_cnt_max", "default_bin_cnt_max", "spec_value",
                     "default_spec_value", "spec_distr_min", "default_spec_distr_min", "spec_comb_policy",
                     "default_spec_comb_policy", "order_cate_vars", "unorder_cate_vars", "no_wild_treat",
                     "default_no_wild_treat", "cust_bins"});
    // The setting named by prcs_setting always comes last: after the settings here, or after
    // no_cores in the pool call.
    if (single_process(self)) {
        args.append(self.attr(prcs_setting));
        return py::reinterpret_borrow<py::object>(opt_bin)(*py::tuple(args));
    }
    args.append(self.attr("no_cores"));
    args.append(self.attr(prcs_setting));
    return py::reinterpret_borrow<py::object>(opt_bin_mp)(*py::tuple(args));
}

py::object mono_suggestion(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           py::handle suggest, py::handle suggest_mp) {
    py::list args;
    args.append(X);
    args.append(y);
    args.append(w);
    args.append(train_name);
    // In this call y_label comes after the settings rather than after y.
    append_settings(args, self, {"spec_value", "default_spec_value", "order_cate_vars", "unorder_cate_vars",
                                 "no_wild_treat", "default_no_wild_treat", "y_label"});
    if (single_process(self)) return py::reinterpret_borrow<py::object>(suggest)(*py::tuple(args));
    args.append(self.attr("no_cores"));
    return py::reinterpret_borrow<py::object>(suggest_mp)(*py::tuple(args));
}

// Adds the 2022 text to each column the classifier dropped and the 2023 text to each column it
// kept.
void merge_model_result(py::object self, py::handle clf_del_cols, py::handle in_clf_cols) {
    py::object filtered = self.attr("filtered_cols");
    py::object user_set = self.attr("user_set");
    for (py::handle col : py::iter(clf_del_cols)) {
        // A truthy user_set skips every dropped column, leaving filtered_cols unchanged for them.
        if (!user_set.is_none() && py_truthy(user_set)) continue;
        py::object text = msg("2022");
        if (!py_contains(filtered, col)) {
            filtered[col] = text;
        } else {
            // An existing reason keeps its place, and the new line goes after a newline.
            filtered[col] = py::object(filtered[col]) + py::str("\n") + text;
        }
    }
    py::object used = self.attr("used_cols");
    for (py::handle col : py::iter(in_clf_cols))
        if (!py_contains(used, col)) used[col] = msg("2023");
}

// Derives the card's scale and offset from the base points, base event rate and pdo.
CardScaling card_scaling(py::handle base_points, py::handle base_event_rate, py::handle pdo, py::handle clf) {
    const double rate = py_float(base_event_rate);
    // Rates outside (0, 1) are refused. NaN fails both comparisons, so it is refused too.
    if (!(rate > 0.0 && rate < 1.0)) raise(PyExc_ValueError, msg1("1157", base_event_rate));
    CardScaling s;
    // Dividing by ln 2 makes points move by pdo whenever the odds double, for example pdo 20 gives
    // B ≈ 28.85.
    s.B = py_float(pdo) / std::log(2.0);
    // With base_points 600, rate 0.5 (log odds 0) and intercept 0, basepoints is 600.
    s.basepoints =
        (py_float(base_points) + s.B * std::log(rate / (1.0 - rate))) - s.B * py_float(clf.attr("intercept_"));
    return s;
}

void fill_card(py::dict card, const CardScaling& s, py::handle clf, py::handle bins_stat) {
    using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const double B = s.B;
    const double basepoints = s.basepoints;

    const py::str bins_col(msg("Bins"));
    const py::str points_col(msg("Points"));
    const py::str woe_col("woe");
    py::object coef = clf.attr("coef_");
    // The base points are split evenly across the coefficients, for example 600 over 4 variables
    // is 150 each.
    const double base_share = basepoints / static_cast<double>(py::len(coef));
    py::object asarray = module_attr("numpy", "asarray");
    for (py::handle item : coef.attr("items")()) {
        py::object var = item[py::int_(0)];
        const double c = py_float(item[py::int_(1)]);
        py::list selection;
        selection.append(bins_col);
        selection.append(woe_col);
        py::object table = py::reinterpret_borrow<py::object>(bins_stat)[var][selection];
        // Each variable's WOE column is converted to contiguous float64, so the kernel reads a
        // plain buffer.
        Float64Array woe(asarray(table[woe_col], py::arg("dtype") = "float64"));
        Float64Array points(woe.size());
        kernels::card_points(woe.data(), static_cast<std::size_t>(woe.size()), B, c, base_share,
                             points.mutable_data());
        // assign() works on its own copy, so the statistics table never sees the new column.
        py::dict new_column;
        new_column[points_col] = points;
        table = table.attr("assign")(**new_column);
        py::list keep;
        keep.append(bins_col);
        keep.append(points_col);
        // The card gets its own copy of the Bins and Points columns.
        card[var] = table[keep].attr("copy")();
    }
}

// Pre-filter indicator values join the variable filter's for variables it did not value itself.
void merge_fore_indicators(py::object col_indices, py::object fore_col_indices) {
    // list() takes the items before the loop. Every pre-filter key must already exist in
    // col_indices.
    for (py::handle item : py::list(py::object(fore_col_indices.attr("items")()))) {
        py::object values = col_indices[item[py::int_(0)]];
        py::object fore_values = item[py::int_(1)];
        // A variable that the variable filter valued itself keeps its own value.
        for (py::handle var : py::list(fore_values.attr("index"))) {
            if (py_contains(values.attr("index"), var)) continue;
            values.attr("loc")[var] = fore_values.attr("loc")[var];
        }
    }
}

// A variable both filters removed keeps its place and carries the pre-filter lines first.
void merge_fore_reasons(py::object filtered_cols, py::object fore_filtered_cols) {
    for (py::handle item : py::list(py::object(fore_filtered_cols.attr("items")()))) {
        py::object var = item[py::int_(0)];
        py::object fore_text = item[py::int_(1)];
        if (!py_contains(filtered_cols, var)) {
            filtered_cols[var] = fore_text;
            continue;
        }
        // PyNumber_Add joins the pre-filter text, a newline and the existing reason with Python's
        // +.
        PyObject* head = PyNumber_Add(fore_text.ptr(), py::str("\n").ptr());
        if (!head) throw py::error_already_set();
        py::object joined = py::reinterpret_steal<py::object>(head);
        PyObject* text = PyNumber_Add(joined.ptr(), py::object(filtered_cols[var]).ptr());
        if (!text) throw py::error_already_set();
        filtered_cols[var] = py::reinterpret_steal<py::object>(text);
    }
}

// Only an exact str match with one of these names counts.
bool is_fore_filter_name(py::handle name) {
    static const char* const kForeFilterNames[] = {"big_homogeneity", "small_iv", "big_miss"};
    if (!py::isinstance<py::str>(name)) return false;
    for (const char* known : kForeFilterNames)
        if (name.cast<std::string>() == known) return true;
    return false;
}

// With no pre-filters, both pre-filter results are cleared and true is returned. Otherwise nothing
// changes.
bool clear_without_fore_filters(py::object self) {
    py::object fore_filters = self.attr("fore_filters");
    if (!fore_filters.is_none() && py::len(fore_filters) >= 1) return false;
    self.attr("fore_col_indices") = py::none();
    self.attr("fore_filtered_cols") = py::none();
    return true;
}

// Python == is used, so 1 and 1.0 count as true as well as True.
bool equals_true(py::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), Py_True, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A shape starting with "U" other than "Unorder cate" gets item 2 with two decimals, so "U" with
// 3.14159 becomes "U[3.14]".
py::object suggestion_text(py::handle self, py::handle var) {
    py::object suggestion = self.attr("mono_suggests")[var];
    if (suggestion.is_none()) return py::str("");
    py::object shape = suggestion[py::int_(0)];
    if (py::isinstance<py::str>(shape) && py_truthy(shape.attr("startswith")("U")) &&
        !shape.equal(py::str("Unorder cate"))) {
        py::object vertex = module_attr("builtins", "format")(suggestion[py::int_(2)], ".2f");
        return py::str(shape) + py::str("[") + vertex + py::str("]");
    }
    return shape;
}

py::object mono_setting_text(py::handle self, py::handle var) {
    py::object mono = self.attr("mono");
    // A variable's own mono setting wins over default_mono.
    py::object code = py_contains(mono, var) ? py::object(mono[var]) : py::object(self.attr("default_mono"));
    // The codes N, A, L and U show as message texts. Any other code is shown as it is.
    static const std::pair<const char*, const char*> shown[] = {{"N", "2015"}, {"A", "2016"}, {"L", "2017"},
                                                                {"U", "2018"}};
    for (const auto& [setting, key] : shown)
        if (code.equal(py::str(setting))) return msg(key);
    return code;
}

// Mimics `a, b = pair` with the interpreter's wording. Iteration stops at a third item.
py::object first_of_pair(py::handle pair) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(pair)) {
        if (items.size() == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return items[0];
}

void woe_of_every_data_set(py::object self, const std::function<py::object()>& stats, py::handle trans_woe_value,
                           py::handle trans_woe_value_mp) {
    py::dict woes;
    // self.woes is set before filling, so after a failure it holds the data sets already done.
    self.attr("woes") = woes;
    py::object datas = self.attr("datas");
    for (py::handle use_item : py::list(py::object(datas.attr("items")()))) {
        py::dict per_use;
        for (py::handle set_item : py::list(py::object(use_item[py::int_(1)].attr("items")()))) {
            py::object name = set_item[py::int_(0)];
            py::object data = set_item[py::int_(1)];
            with_note(
                [&] {
                    // X keeps only the columns not listed in not_X_cols.
                    py::object keep = data.attr("columns").attr("isin")(self.attr("not_X_cols")).attr("__invert__")();
                    py::object X = data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
                    // The statistics map is fetched anew for each data set.
                    py::object map = stats();
                    // The core count is read anew for every data set.
                    per_use[name] = single_process(self) ? py::reinterpret_borrow<py::object>(trans_woe_value)(X, map, false)
                                           : py::reinterpret_borrow<py::object>(trans_woe_value_mp)(
                                                 X, map, false, self.attr("no_cores"));
                },
                [&] { return msg1("1020", name); });
        }
        woes[use_item[py::int_(0)]] = per_use;
    }
}

py::object suggestion_table(py::object self, py::handle pd) {
    // pd.concat of the dict puts its keys in an outer index level, and reset_index turns that
    // level into the level_0 column.
    py::object table = pd.attr("concat")(self.attr("mono_suggests_eventproba")).attr("reset_index")();
    py::object vars_label = msg("Vars");
    py::dict renames;
    renames["level_0"] = vars_label;
    table = table.attr("rename")(py::arg("columns") = renames);

    py::object suggested_label = msg("Suggested monotonicity");
    py::object setting_label = msg("Monotonicity of user Settings (actual use)");
    py::list suggested, shown;
    for (py::handle var : table[vars_label]) {
        suggested.append(suggestion_text(self, var));
        shown.append(mono_setting_text(self, var));
    }
    py::dict added;
    added[suggested_label] = suggested;
    added[setting_label] = shown;
    table = table.attr("assign")(**added);

    py::object bins_label = msg("Bins");
    // The bins column is renamed only when it is present.
    if (py_contains(table.attr("columns"), py::str("bins"))) {
        py::dict to_label;
        to_label["bins"] = bins_label;
        table = table.attr("rename")(py::arg("columns") = to_label);
    }
    py::list index_cols;
    for (const py::object& c : {vars_label, suggested_label, setting_label, bins_label}) index_cols.append(c);
    table = table.attr("set_index")(index_cols);
    py::list pairs;
    py::object rate_label = msg("Event rate");
    // Every remaining column goes under "Event rate", giving a two-level header.
    for (py::handle c : table.attr("columns")) pairs.append(py::make_tuple(rate_label, c));
    table.attr("columns") = pd.attr("MultiIndex").attr("from_tuples")(pairs);
    return table;
}

py::object bin_sheet_table(py::object self, py::handle bins_map, py::handle cols, py::handle pd, py::handle rep_list,
                           py::handle merge_desc) {
    py::object vars_label = msg("Vars");
    py::object selected = py::reinterpret_borrow<py::object>(bins_map);
    // cols None keeps every variable. Otherwise the subset follows bins_map's order.
    if (!cols.is_none()) {
        py::dict subset;
        for (py::handle var : keys_of(bins_map))
            if (py_contains(cols, var)) subset[var] = bins_map[var];
        selected = subset;
    }
    py::object table = stacked_bins_table(pd, rep_list, selected, vars_label, msg("SN"), msg("Bins"));
    // merge_desc must return exactly two items, and only the table is kept.
    table = first_of_pair(py::reinterpret_borrow<py::object>(merge_desc)(
        table, self.attr("var_describe_file_path"), py::arg("col") = vars_label));
    py::object in_vars = self.attr("clf").attr("in_vars");
    py::list marks;
    // "Y" marks variables in the classifier's in_vars, and an empty text marks the rest.
    for (py::handle var : table[vars_label]) marks.append(py::str(py_contains(in_vars, var) ? "Y" : ""));
    py::dict mark_column;
    mark_column[msg("In model or not")] = marks;
    return table.attr("assign")(**mark_column);
}

void build_predictions(py::object self, py::handle get_X_score) {
    py::dict preds;
    // self.preds is set before the loop and filled as each data set is scored.
    self.attr("preds") = preds;
    py::object card = self.attr("card");
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            py::tuple xyw = self.attr("_get_Xyw")(use, name);
            py::object scores = py::reinterpret_borrow<py::object>(get_X_score)(
                card, xyw[0], py::arg("cores") = self.attr("no_cores"));
            // The key reads as name and use, for example "train(modelData)".
            py::str key = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            // The tuple holds the target, item 1 of the score result and the weights.
            preds[key] = py::make_tuple(xyw[1], scores[py::int_(1)], xyw[2]);
        }
    }
}

}  // namespace tvx::flow
