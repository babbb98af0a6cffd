#include "flow_binning.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binning_parameters.hpp"
#include "flow_settings.hpp"
#include "flow_unseen_specials.hpp"
#include "kernels/widened_labels.hpp"
#include "missing_join.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

// A numeric list of special-value bins alone: the training data set held no other value of the
// variable, so there is no interval to widen over another data set's values.
bool only_special_bins(py::handle list);

py::object ext_bins(py::object self, py::object bins, py::handle cut_by_bins) {
    py::object datas = self.attr("datas");
    py::list cols = keys_of(bins);
    // Only the list after the cut is kept: with Cutter's own cut_by_bins the cut stops at its
    // codes and makes no label per row.
    const bool own_cut = is_own(cut_by_bins, "tavix.ScoreCard", "cut_by_bins");
    py::object cut_fn = own_cut ? module_attr("tavix.Cutter", "_cut_codes") : py::reinterpret_borrow<py::object>(cut_by_bins);
    const int list_item = own_cut ? 3 : 2;
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            py::object X = self.attr("_get_Xyw")(use, name, cols)[py::int_(0)];
            for (py::handle col : py::list(X.attr("columns"))) {
                // Category lists are never widened.
                if (py_contains(self.attr("order_cate_vars"), col)) continue;
                if (py_contains(self.attr("unorder_cate_vars"), col)) continue;
                py::object list = bins[col];
                try {
                    // A declared special value never widens an interval, also when training held none.
                    list = with_declared_groups(self, col, list, X[col]);
                    with_note(
                        [&] {
                            py::object cut = cut_fn(X[col], list);
                            bins[col] = cut[py::int_(list_item)];
                        },
                        [&] { return msg1("1007", col); });
                } catch (py::error_already_set& e) {
                    // The cut's own words would blame the bins' bounds (as if the user gave them).
                    if (!e.matches(PyExc_Exception) || !only_special_bins(list)) throw;
                    raise(PyExc_ValueError, msgn("1008", py::make_tuple(col, py::str(list), self.attr("train_data_name"),
                                                                        name, use, col)));
                }
            }
        }
    }
    return bins;
}

std::vector<std::string> member_labels(py::handle list) {
    std::vector<std::string> out;
    for (py::handle item : list) {
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
            for (py::handle member : item)
                if (py::isinstance<py::str>(member)) out.push_back(member.cast<std::string>());
        } else if (py::isinstance<py::str>(item)) {
            out.push_back(item.cast<std::string>());
        }
    }
    return out;
}

bool only_special_bins(py::handle list) {
    std::vector<std::string> labels = member_labels(list);
    if (labels.empty()) return false;
    for (const std::string& label : labels)
        if (label.empty() || label[0] != '{') return false;
    return true;
}

namespace {

// Maps the labels of a table's cells to the labels the list holds now, by the shared rule of
// widened labels: a label that the list no longer holds stands for the one interval of the list
// that differs from it only at a widened outer bound.
struct WidenedNames {
    std::unordered_map<std::string, std::string> renamed;

    WidenedNames(py::handle list, py::handle cells) {
        std::vector<std::string> now = member_labels(list), before = member_labels(cells);
        const std::vector<std::ptrdiff_t> at = kernels::earlier_label_of(before, now);
        for (std::size_t i = 0; i < before.size(); ++i)
            if (at[i] >= 0 && now[static_cast<std::size_t>(at[i])] != before[i])
                renamed.emplace(before[i], now[static_cast<std::size_t>(at[i])]);
    }

    // A table cell with its labels brought up to date: a text, or a combine bin as a new list.
    py::object cell(py::handle value) const {
        if (py::isinstance<py::str>(value)) {
            auto it = renamed.find(value.cast<std::string>());
            return it == renamed.end() ? py::reinterpret_borrow<py::object>(value) : py::object(py::str(it->second));
        }
        if (!PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
        py::list out;
        bool any = false;
        for (py::handle member : value) {
            py::object now = cell(member);
            any = any || now.ptr() != member.ptr();
            out.append(now);
        }
        return any ? py::object(std::move(out)) : py::reinterpret_borrow<py::object>(value);
    }
};

}  // namespace

void say_empty_model_variables(py::handle X, py::handle card, py::handle key) {
    py::object columns = X.attr("columns");
    for (py::handle var : py::iter(card)) {
        if (!py_contains(columns, var)) continue;
        py::object column = X[var];
        if (py::len(column) == 0 || py_truthy(column.attr("notna")().attr("any")())) continue;
        print_line(msgn("1531", py::make_tuple(key, var)));
    }
}

namespace {

// The cells of a "Bins" column as a new list, combine bins as new lists of their own.
py::list copied_cells(py::handle column) {
    py::list out;
    for (py::handle cell : column) {
        if (PyList_Check(cell.ptr())) out.append(py::reinterpret_steal<py::list>(PySequence_List(cell.ptr())));
        else out.append(cell);
    }
    return out;
}

bool has_missing(py::handle column) {
    return py_truthy(py::reinterpret_borrow<py::object>(column).attr("isna")().attr("any")());
}

// The "Bins" cell of row `row` of variable `var`'s table in the statistics map `stats`.
py::object bins_cell(py::handle stats, py::handle var, py::handle bins_label, std::size_t row) {
    py::object table = py::reinterpret_borrow<py::object>(stats)[var];
    return table[bins_label].attr("iloc")[py::int_(row)];
}

// `table` with its "Bins" column replaced by `cells` (a new table; the given one may be shared).
py::object with_bins(py::handle table, py::handle bins_label, const py::list& cells) {
    py::object t = py::reinterpret_borrow<py::object>(table);
    py::dict assigned;
    assigned[bins_label] = py::module_::import("pandas").attr("Series")(cells, py::arg("index") = t.attr("index"),
                                                                         py::arg("dtype") = "object");
    return t.attr("assign")(**assigned);
}

}  // namespace

py::dict missing_joins(py::handle train_map) {
    py::dict out;
    py::object bins_label = msg("Bins"), rate_label = msg("Event rate");
    py::object is_cate_bins = module_attr("tavix.Bins", "is_cate_bins");
    py::object cut_by_bins = module_attr("tavix.Cutter", "cut_by_bins");
    py::object pd = py::module_::import("pandas");
    py::object nan_only =
        pd.attr("Series")(py::make_tuple(py::float_(std::nan(""))), py::arg("dtype") = "float64");
    for (py::handle var : keys_of(train_map)) {
        py::object table = py::reinterpret_borrow<py::object>(train_map)[var];
        py::object columns = table.attr("columns");
        if (!py_contains(columns, bins_label) || !py_contains(columns, rate_label)) continue;
        py::list cells = copied_cells(table[bins_label]);
        if (py::len(cells) == 0 || !is_cate_bins(cells).is_none()) continue;
        // The cut tells whether a group of the table claims missing values: else it appends one.
        py::tuple probe = cut_by_bins(nan_only, cells);
        if (!py_truthy(probe[1]) || py::len(probe[2]) != py::len(cells) + 1) continue;
        const std::ptrdiff_t k = join_missing(cells, table[rate_label], py::str("{None}"));
        if (k < 0) continue;
        out[var] = py::make_tuple(py::int_(k), cells);
    }
    return out;
}

void join_unclaimed_missing(py::object self, py::handle nest, py::handle train_map, py::handle get_bins_stats) {
    py::dict joins = missing_joins(train_map);
    if (py::len(joins) == 0) return;
    py::object bins_label = msg("Bins");
    for (py::handle use : keys_of(nest)) {
        py::object per_use = py::reinterpret_borrow<py::object>(nest)[use];
        for (py::handle name : keys_of(per_use)) {
            py::object stat_map = per_use[name];
            if (stat_map.is(train_map)) continue;
            py::object xyw;  // read once, for the first variable that needs it
            for (auto item : joins) {
                py::object var = py::reinterpret_borrow<py::object>(item.first);
                if (!py_contains(stat_map, var)) continue;
                if (!xyw) xyw = self.attr("_get_Xyw")(use, name);
                py::object X = xyw[py::int_(0)];
                if (!py_contains(X.attr("columns"), var) || !has_missing(X[var])) continue;
                py::tuple join = py::reinterpret_borrow<py::tuple>(item.second);
                const auto row = join[0].cast<std::size_t>();
                py::list cells = join[1];
                py::dict bins;
                bins[var] = cells;
                py::list one;
                one.append(var);
                // The joined row is labelled by the join (the training bin's members and "{None}"),
                // so that it names the missing rows it counts beside the bin's own.
                stat_map[var] = py::reinterpret_borrow<py::object>(get_bins_stats)(
                    X[one], xyw[py::int_(1)], bins, xyw[py::int_(2)], false,
                    py::arg("y_label") = self.attr("y_label"))[var];
                const long long missing = py::int_(X[var].attr("isna")().attr("sum")()).cast<long long>();
                const std::string key = counted("1714", missing);
                py::str where = py::str(name) + py::str("(") + py::str(use) + py::str(")");
                print_line(msgn(key.c_str(), py::make_tuple(var, py::int_(missing), where,
                                                            py::str(bins_cell(train_map, var, bins_label, row)),
                                                            py::str(cells[row]))));
            }
        }
    }
}

py::object card_for_scoring(py::handle card, py::handle X, py::handle train_map) {
    if (train_map.is_none()) return py::reinterpret_borrow<py::object>(card);
    py::object columns = py::reinterpret_borrow<py::object>(X).attr("columns");
    py::list with_missing;
    for (py::handle var : py::iter(card))
        if (py_contains(columns, var) && has_missing(py::reinterpret_borrow<py::object>(X)[var]))
            with_missing.append(var);
    if (py::len(with_missing) == 0) return py::reinterpret_borrow<py::object>(card);
    py::dict joins = missing_joins(train_map);
    py::object bins_label = msg("Bins");
    py::dict scoring;
    bool changed = false;
    for (py::handle var : py::iter(card)) {
        py::object table = py::reinterpret_borrow<py::object>(card)[var];
        scoring[var] = table;
        if (!joins.contains(var) || !py_contains(with_missing, var)) continue;
        py::tuple join = joins[var];
        const auto row = join[0].cast<std::size_t>();
        py::object train_cell = bins_cell(train_map, var, bins_label, row);
        py::object joined = py::list(join[1])[row];
        // The card's row of that bin, found by its label as the scorer finds rows.
        py::list renamed;
        bool found = false;
        for (py::handle cell : py::list(table[bins_label])) {
            const bool same = !found && py_equal(py::str(cell), py::str(train_cell));
            found = found || same;
            renamed.append(same ? joined : py::reinterpret_borrow<py::object>(cell));
        }
        if (!found) continue;
        scoring[var] = with_bins(table, bins_label, renamed);
        changed = true;
    }
    return changed ? py::object(scoring) : py::reinterpret_borrow<py::object>(card);
}

py::object bins_snapshot(py::handle bins) { return py::module_::import("builtins").attr("dict")(bins); }

void relabel_widened(py::handle nest, py::handle bins, py::handle before) {
    py::list replaced;
    for (py::handle var : keys_of(bins)) {
        bool same = py_contains(before, var) && py::object(before[var]).ptr() == py::object(bins[var]).ptr();
        if (!same) replaced.append(var);
    }
    if (py::len(replaced) == 0) return;
    py::object bins_label = msg("Bins");
    for (py::handle use : keys_of(nest)) {
        py::object per_use = nest[use];
        for (py::handle name : keys_of(per_use)) {
            py::object stat_map = per_use[name];
            for (py::handle var : replaced) {
                if (!py_contains(stat_map, var)) continue;
                py::object table = stat_map[var];
                if (!py_contains(table.attr("columns"), bins_label)) continue;
                py::list cells = table[bins_label].attr("tolist")();
                WidenedNames names(bins[var], cells);
                py::list renamed;
                bool any = false;
                for (py::handle value : cells) {
                    py::object now = names.cell(value);
                    any = any || now.ptr() != value.ptr();
                    renamed.append(now);
                }
                if (!any) continue;
                // A new table in the map: the old one may be shared with results that keep their labels.
                py::object column = py::module_::import("pandas").attr("Series")(
                    renamed, py::arg("index") = table.attr("index"), py::arg("dtype") = "object");
                py::dict assigned;
                assigned[bins_label] = column;
                stat_map[var] = table.attr("assign")(**assigned);
            }
        }
    }
}

namespace {

// Every numeric list of `bins` takes back the declared special-value groups whose values X holds.
void put_back_declared_groups(py::handle self, py::handle bins, py::handle X) {
    py::object columns = X.attr("columns");
    for (py::handle var : keys_of(bins)) {
        if (!py_contains(columns, var)) continue;
        py::object list = bins[var];
        if (list.is_none()) continue;
        py::object now = with_declared_groups(self, var, list, X[var]);
        if (!now.is(list)) bins[var] = now;
    }
}

// A line for a data set whose statistics hold one class only (a recent vintage without defaults
// yet): its WOE and IV are undefined there, so its tables and workbooks show none.
void say_one_class(py::handle stats, py::handle name) {
    py::str iv("IV");
    py::object event = msg("Event");
    for (py::handle table : py::reinterpret_borrow<py::dict>(stats).attr("values")()) {
        if (!py_contains(table.attr("columns"), iv) || py::len(table) == 0) continue;
        if (!std::isnan(py::float_(table[iv].attr("iloc")[py::int_(0)]).cast<double>())) return;
        const bool no_events = py::float_(table[event].attr("sum")()).cast<double>() == 0.0;
        print_line(msg1(no_events ? "3103" : "3104", name));
        return;
    }
}

}  // namespace

py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names,
                         py::handle get_bins_stats) {
    py::object before = bins_snapshot(bins);
    py::dict nest;
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        if (!dat_uses.is_none() && !py_contains(dat_uses, use)) continue;
        py::dict per_use;
        for (py::handle name : keys_of(datas[use])) {
            if (!dat_names.is_none() && !py_contains(dat_names, name)) continue;
            py::tuple xyw = self.attr("_get_Xyw")(use, name);
            put_back_declared_groups(self, bins, xyw[0]);
            // Lists that this data set widens are written back into `bins` before the next one.
            py::object stats = py::reinterpret_borrow<py::object>(get_bins_stats)(
                xyw[0], xyw[1], bins, xyw[2], py::arg("y_label") = self.attr("y_label"));
            if (PyDict_Check(stats.ptr())) say_one_class(stats, name);
            per_use[name] = stats;
        }
        nest[use] = per_use;
    }
    // Tables made before a later data set widened a list show the widened labels too.
    relabel_widened(nest, bins, before);
    return nest;
}

namespace {

// The keyword arguments of a binning function, built along its parameter list: its own parameters
// from `given`, its settings from `given` where the step gives them, else the flow's settings of
// the same names.
struct Arguments {
    explicit Arguments(py::handle flow) : self(flow) {}

    py::handle self;
    py::dict given;
    py::dict kw;

    void own(const char* name) { kw[name] = given[name]; }
    void setting(const char* name) {
        kw[name] = given.contains(name) ? py::object(given[name]) : py::object(self.attr(name));
    }
};
#define TVX_OWN(C, name) C.own(#name);
#define TVX_OWN_D(C, name, value) C.own(#name);
#define TVX_SETTING(C, name, value) C.setting(#name);

// A driver called with the flow's settings: the single-process one, or the pool twin with the
// flow's core count as `cores`.
py::object single_or_pool(py::handle self, py::dict& kw, py::handle single, py::handle pool) {
    if (single_process(self)) return py::reinterpret_borrow<py::object>(single)(**kw);
    kw["cores"] = self.attr("no_cores");
    return py::reinterpret_borrow<py::object>(pool)(**kw);
}

}  // namespace

py::object freq_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle freq_bin,
                        py::handle freq_bin_mp) {
    Arguments a{self};
    a.given["X"] = X;
    a.given["y"] = y;
    a.given["weight"] = w;
    TVX_PARAMS_FreqBin(TVX_OWN, TVX_OWN_D, TVX_SETTING, a)
    return single_or_pool(self, a.kw, freq_bin, freq_bin_mp);
}

py::dict optimal_binning_settings(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                                  const char* prcs_setting) {
    Arguments a{self};
    a.given["X_dats"] = X;
    a.given["y_dats"] = y;
    a.given["weight_dats"] = w;
    a.given["train_name"] = train_name;
    a.given["sgst_monos"] = self.attr("mono_suggests");
    a.given["optBin_prcs"] = self.attr(prcs_setting);
    TVX_PARAMS_OptBin(TVX_OWN, TVX_OWN_D, TVX_SETTING, a)
    return a.kw;
}

py::object optimal_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           const char* prcs_setting, py::handle opt_bin, py::handle opt_bin_mp) {
    py::dict kw = optimal_binning_settings(self, X, y, w, train_name, prcs_setting);
    return single_or_pool(self, kw, opt_bin, opt_bin_mp);
}

py::object mono_suggestion(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           py::handle suggest, py::handle suggest_mp) {
    Arguments a{self};
    a.given["X_dats"] = X;
    a.given["y_dats"] = y;
    a.given["w_dats"] = w;
    a.given["train_name"] = train_name;
    TVX_PARAMS_MonoSuggest(TVX_OWN, TVX_OWN_D, TVX_SETTING, a)
    return single_or_pool(self, a.kw, suggest, suggest_mp);
}

void woe_of_every_data_set(py::object self, const std::function<py::object()>& stats, py::handle trans_woe_value,
                           py::handle trans_woe_value_mp) {
    py::dict woes;
    self.attr("woes") = woes;
    py::object datas = self.attr("datas");
    for (py::handle use_item : py::list(py::object(datas.attr("items")()))) {
        py::dict per_use;
        for (py::handle set_item : py::list(py::object(use_item[py::int_(1)].attr("items")()))) {
            py::object name = set_item[py::int_(0)];
            py::object data = set_item[py::int_(1)];
            with_note(
                [&] {
                    py::object keep = data.attr("columns").attr("isin")(self.attr("not_X_cols")).attr("__invert__")();
                    py::object X = data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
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

}  // namespace tvx::flow
