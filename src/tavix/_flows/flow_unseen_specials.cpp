/*
 * Puts declared special-value groups that a numeric variable's trained bin list lacks back into
 * that list, and gives the training statistics a neutral row for each group of a list that its
 * table has no row for. declared_groups picks the variable's own spec_value entry or the default;
 * with_declared_groups keeps only the lacking groups that the given column has rows of, counted
 * through the special-value matcher, and appends them before a trailing "{None}".
 * neutral_rows_for_unseen_specials walks the training statistics map, rebuilds each affected table
 * through with_neutral_rows, and with `say` counts the added groups' rows in the other data sets
 * of self.datas. Categorical bin lists (is_cate_bins not None) are left as they are on both paths.
 */
#include "flow_unseen_specials.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow_binning.hpp"
#include "pyhelpers.hpp"
#include "special_values_py.hpp"

namespace tvx::flow {

// The variable's own entry wins only when spec_value exists and has `var` as a key; otherwise
// default_spec_value is used, and None from it means there is nothing to put back.
py::object declared_groups(py::handle self, py::handle var) {
    py::object own = py::getattr(self, "spec_value", py::none());
    if (!own.is_none() && py_contains(own, var)) return own[py::reinterpret_borrow<py::object>(var)];
    return py::getattr(self, "default_spec_value", py::none());
}

namespace {

// A set of the label texts so that each group can be looked up by its text in constant time.
std::unordered_set<std::string> held_labels(py::handle bins) {
    std::vector<std::string> labels = member_labels(bins);
    return std::unordered_set<std::string>(labels.begin(), labels.end());
}

// A group label is a text of at least two characters wrapped in braces: "{}" passes, while
// "{None}" and "x}" do not. Non-texts are refused first, so the cast below cannot throw.
bool is_group_label(py::handle item) {
    if (!py::isinstance<py::str>(item)) return false;
    const std::string text = item.cast<std::string>();
    return text.size() >= 2 && text.front() == '{' && text.back() == '}' && text != "{None}";
}

// Rows of `column` that each group claims, the first group in list order winning.
std::vector<long long> rows_per_group(py::handle column, const py::list& groups) {
    const kernels::SpecMatcher matcher = spec_matcher(groups);
    const std::vector<std::int32_t> codes = spec_codes(read_column(column), matcher);
    // One count per group, in the order of `groups`.
    std::vector<long long> counts(groups.size(), 0);
    // Codes below 0, or at or past the number of groups, add nothing, so each count holds only the
    // rows coded to that group's position.
    for (const std::int32_t code : codes)
        if (code >= 0 && static_cast<std::size_t>(code) < counts.size()) ++counts[static_cast<std::size_t>(code)];
    return counts;
}

// Whether the bin label list `bins` (a list, positions from 0) ends with the group "{None}".
bool ends_with_none_group(const py::list& bins) {
    // The n > 0 test comes first because n is unsigned, so n - 1 on an empty list would wrap
    // around.
    const std::size_t n = py::len(bins);
    return n > 0 && is_text(bins[n - 1], "{None}");
}

// `table` with a row of no count and WOE 0 for every group of `groups`, rows numbered from 1 again
// and every column in its own dtype. The statistics order the special-value rows of a table by
// their label text (as Python orders texts), so each new row goes before the first special-value
// row whose label text is greater, or at the end.
py::object with_neutral_rows(py::handle table_h, const py::list& groups) {
    py::object pd = py::module_::import("pandas");
    py::object table = py::reinterpret_borrow<py::object>(table_h);
    py::object columns = table.attr("columns");
    const double nan = std::nan("");
    py::list rows;
    for (py::handle group : groups) {
        py::dict row;
        // Every column starts as NaN, so any column not named below stays empty in the new rows.
        for (py::handle c : columns) row[c] = py::float_(nan);
        row[msg("Bins")] = group;
        for (const char* key : {"Quantity"}) if (py_contains(columns, msg(key))) row[msg(key)] = py::int_(0);
        for (const char* key : {"Distribution", "Unevent", "Event", "Event rate"})
            if (py_contains(columns, msg(key))) row[msg(key)] = py::float_(0.0);
        row[py::str("woe")] = py::float_(0.0);
        // The IV is copied from the table's first row, or is 0.0 when the table is empty.
        if (py_contains(columns, py::str("IV")))
            row[py::str("IV")] = py::len(table) > 0 ? py::object(table[py::str("IV")].attr("iloc")[py::int_(0)])
                                                    : py::object(py::float_(0.0));
        rows.append(row);
    }
    // Built with the table's own column order so that concat lines the columns up.
    py::object added = pd.attr("DataFrame")(rows, py::arg("columns") = columns);
    const Py_ssize_t n = py::len(table);
    std::vector<std::pair<std::string, Py_ssize_t>> new_rows;  // label text, row of `added`
    // After concat with ignore_index, new row k of `added` sits at position n + k.
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(py::len(groups)); ++k)
        new_rows.emplace_back(groups[static_cast<std::size_t>(k)].cast<std::string>(), n + k);
    // std::string compares UTF-8 bytes, which gives the same order as Python's code-point order
    // for texts. The stable sort keeps groups with equal text in list order.
    std::stable_sort(new_rows.begin(), new_rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list existing = table[msg("Bins")].attr("tolist")();
    py::list take;  // rows of table and added, one after the other, in their final order
    std::size_t next = 0;
    // Only labels starting with '{' let new rows in ahead of them. For example, with Bins
    // ["[-inf,3)", "[3,inf)", "{-1}", "{9}"] and group "{5}" (new position 4), "{5}" is not less
    // than "{-1}" but is less than "{9}", so take becomes [0, 1, 2, 4, 3].
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle label = existing[static_cast<std::size_t>(i)];
        if (py::isinstance<py::str>(label)) {
            const std::string text = label.cast<std::string>();
            if (!text.empty() && text.front() == '{')
                while (next < new_rows.size() && new_rows[next].first < text) take.append(new_rows[next++].second);
        }
        take.append(i);
    }
    while (next < new_rows.size()) take.append(new_rows[next++].second);
    py::list parts;
    parts.append(table);
    parts.append(added);
    py::object out = pd.attr("concat")(parts, py::arg("ignore_index") = true).attr("iloc")[take];
    // The index is renumbered 1..len after iloc has reordered the rows.
    out.attr("index") = py::module_::import("builtins").attr("range")(1, py::len(out) + 1);
    py::dict dtypes;
    // A column's original dtype is restored only where no new row left it NaN, so an integer
    // column is never cast with missing values in it.
    for (py::handle c : columns)
        if (!py_truthy(added[c].attr("isna")().attr("any")())) dtypes[c] = table.attr("dtypes")[c];
    return out.attr("astype")(dtypes);
}

}  // namespace

py::object with_declared_groups(py::handle self, py::handle var, py::handle list, py::handle column) {
    py::object declared = declared_groups(self, var);
    // With nothing declared, the caller's list object is returned as it is.
    if (declared.is_none()) return py::reinterpret_borrow<py::object>(list);
    const std::unordered_set<std::string> held = held_labels(list);
    py::list lacking;
    // Only brace groups missing from the list are collected, and "{None}" is never among them.
    for (py::handle group : declared)
        if (is_group_label(group) && !held.count(group.cast<std::string>())) lacking.append(group);
    if (py::len(lacking) == 0) return py::reinterpret_borrow<py::object>(list);
    if (!module_attr("tavix.Bins", "is_cate_bins")(list).is_none()) return py::reinterpret_borrow<py::object>(list);
    // The counts are taken against the lacking groups alone. For example, lacking ["{-1}", "{-2}"]
    // with counts [0, 3] gives back ["{-2}"], because a group with no rows in `column` stays out.
    const std::vector<long long> counts = rows_per_group(column, lacking);
    py::list back;
    for (std::size_t k = 0; k < counts.size(); ++k)
        if (counts[k] > 0) back.append(lacking[k]);
    if (py::len(back) == 0) return py::reinterpret_borrow<py::object>(list);
    // PySequence_List builds a new list, so the caller's list is not changed. A null result means
    // a Python error is already set.
    py::list out = py::reinterpret_steal<py::list>(PySequence_List(list.ptr()));
    if (!out) throw py::error_already_set();
    // A trailing "{None}" is taken off and re-appended so the new groups go before it: ["[0,5)",
    // "{None}"] plus "{-1}" becomes ["[0,5)", "{-1}", "{None}"].
    const bool none_last = ends_with_none_group(out);
    py::object none_group;
    if (none_last) {
        none_group = out[py::len(out) - 1];
        PySequence_DelItem(out.ptr(), static_cast<Py_ssize_t>(py::len(out) - 1));
    }
    for (py::handle group : back) out.append(group);
    if (none_last) out.append(none_group);
    return out;
}

void neutral_rows_for_unseen_specials(py::object self, py::handle train_map, py::handle bins, py::handle train_use,
                                      py::handle train_name, bool say) {
    // Without a statistics map or bin lists there is nothing to compare.
    if (train_map.is_none() || bins.is_none()) return;
    py::object bins_label = msg("Bins");
    py::object is_cate_bins = module_attr("tavix.Bins", "is_cate_bins");
    std::vector<std::pair<py::object, py::list>> added;
    for (py::handle var : keys_of(train_map)) {
        if (!py_contains(bins, var)) continue;
        py::object table = py::reinterpret_borrow<py::object>(train_map)[var];
        py::object columns = table.attr("columns");
        // Tables without a Bins or woe column are skipped, since the neutral row sets both.
        if (!py_contains(columns, bins_label) || !py_contains(columns, py::str("woe"))) continue;
        py::object list = py::reinterpret_borrow<py::object>(bins)[var];
        if (list.is_none() || !is_cate_bins(list).is_none()) continue;
        py::list cells = table[bins_label].attr("tolist")();
        const std::unordered_set<std::string> rows = held_labels(cells);
        py::list unseen;
        // Any brace group of the bin list that has no label in the table's Bins column gets a
        // neutral row.
        for (py::handle item : list)
            if (is_group_label(item) && !rows.count(item.cast<std::string>())) unseen.append(item);
        if (py::len(unseen) == 0) continue;
        // The entry is replaced through the map itself, so the caller's train_map sees the new
        // table. The pair kept below records which groups were added, for the messages.
        py::reinterpret_borrow<py::object>(train_map)[var] = with_neutral_rows(table, unseen);
        added.emplace_back(py::reinterpret_borrow<py::object>(var), unseen);
    }
    // Without `say`, or when nothing was added, no data set is read.
    if (!say || added.empty()) return;
    py::object datas = self.attr("datas");
    for (py::handle use : keys_of(datas)) {
        for (py::handle name : keys_of(datas[use])) {
            // The training data set is skipped; the messages are only about the other data sets.
            if (py_equal(use, train_use) && py_equal(name, train_name)) continue;
            // The first element of _get_Xyw's result is used as the feature frame. Variables
            // missing from its columns are skipped below.
            py::object X = self.attr("_get_Xyw")(use, name)[py::int_(0)];
            py::str where = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            for (const auto& [var, groups] : added) {
                if (!py_contains(X.attr("columns"), var)) continue;
                // The rows are counted per added group against that group list, and one message is
                // printed for each group with at least one row.
                const std::vector<long long> counts = rows_per_group(X[var], groups);
                for (std::size_t k = 0; k < counts.size(); ++k) {
                    if (counts[k] == 0) continue;
                    const std::string key = counted("1710", counts[k]);
                    print_line(msgn(key.c_str(), py::make_tuple(groups[k], var, py::int_(counts[k]), where)));
                }
            }
        }
    }
}

}  // namespace tvx::flow
