/*
 * Builds the report workbooks' tables and writes them. bin_sheet_table narrows one data set's
 * statistics map to the requested variables, stacks it with stacked_bins_table, joins the
 * descriptions from merge_desc and marks the model's variables. write_bin_sheets walks the nested
 * stats map and passes each table, with its sheet title, to the caller's writer. suggestion_table
 * stacks the event-rate tables under index columns built by suggestion_text and mono_setting_text.
 * write_workbook_atomic runs the caller's fill on an ExcelWriter through close_after, so the
 * writer is closed whether fill succeeds or fails.
 */
#include "flow_report.hpp"

#include <optional>
#include <utility>

#include "flow_settings.hpp"
#include "mono_shape.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

py::object stacked_bins_table(py::handle pd, py::handle rep_list, py::handle stat_map, py::handle vars_label,
                              py::handle sn_label, py::handle bins_label) {
    // Keys and values are both read from the same unchanged map, so they stay in step. concat's
    // keys= then pairs each table with its own variable.
    py::list keys(py::object(stat_map.attr("keys")()));
    if (py::len(keys) == 0) {
        // Nothing was binned in this data set: the sheet keeps its two key columns only.
        py::list columns;
        columns.append(vars_label);
        columns.append(sn_label);
        return pd.attr("DataFrame")(py::arg("columns") = columns);
    }
    py::list tables(py::object(stat_map.attr("values")()));
    // With keys=, concat builds a two-level row index: the variable, then each table's own row
    // label. Naming both levels lets reset_index turn them into the two leading columns.
    py::object table = pd.attr("concat")(tables, py::arg("keys") = keys);
    py::list names;
    names.append(vars_label);
    names.append(sn_label);
    table.attr("index").attr("names") = names;
    table = table.attr("reset_index")();
    // PySequence_Contains returns -1 on error, so that case rethrows the pending Python exception
    // instead of reading it as "present".
    int has_bins = PySequence_Contains(table.attr("columns").ptr(), bins_label.ptr());
    if (has_bins < 0) throw py::error_already_set();
    if (has_bins) {
        py::list shown;
        for (py::handle label : table[bins_label].attr("tolist")()) shown.append(rep_list(label));
        py::dict column;
        // The Series reuses the table's index, so assign aligns the texts row by row. dtype object
        // keeps rep_list's results as they are.
        column[bins_label] = pd.attr("Series")(shown, py::arg("index") = table.attr("index"), py::arg("dtype") = "object");
        table = table.attr("assign")(**column);
    }
    return table;
}

void write_workbook_atomic(py::handle pd, py::handle path, const std::function<void(py::object)>& fill) {
    // This stays none when the writer has no `book` attribute, and then no retitle line is
    // printed.
    py::object book = py::none();
    py::object write = py::cpp_function(
        [&](py::object tmp) {
            py::object writer = pd.attr("ExcelWriter")(tmp);
            // The report's cells are written in one pass when the writer closes (same file).
            py::module_::import("tavix._report.save").attr("saving_fast")(writer);
            book = py::getattr(writer, "book", py::none());
            // fill runs under close_after, so the writer is closed even when fill raises.
            close_after(writer, [&] { fill(writer); });
        },
        py::name("write_workbook"));
    py::module_::import("tavix._files").attr("write_workbook_atomic")(path, write);
    // Once the workbook is in place: the sheets whose titles are not their names, in one line.
    if (!book.is_none()) module_attr("tavix._report.cells", "say_retitled")(book, path);
}

// The close on the failure path goes through cleanup_noexcept, and `throw;` rethrows the body's
// own exception. The close after a success sits outside the try, so its failure does propagate.
void close_after(py::handle writer, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        cleanup_noexcept([&] { writer.attr("close")(); });
        throw;
    }
    writer.attr("close")();
}

py::object suggestion_text(py::handle self, py::handle var) {
    py::object suggestion = self.attr("mono_suggests")[var];
    if (suggestion.is_none()) return py::str("");
    // Item 0 of a suggestion is its shape text and item 2 is the U vertex. For example, ("Uu", _,
    // 2.5) shows as "Uu[2.50]".
    py::object shape = suggestion[py::int_(0)];
    // A U shape shows its vertex; the unordered categories' text is fixed, whatever it begins with.
    if (MonoShape::from_text(shape).kind == MonoShape::Kind::U && !shape.equal(py::str("Unorder cate"))) {
        py::object vertex = module_attr("builtins", "format")(suggestion[py::int_(2)], ".2f");
        return py::str(shape) + py::str("[") + vertex + py::str("]");
    }
    return shape;
}

py::object mono_setting_text(py::handle self, py::handle var) {
    py::object mono = self.attr("mono");
    // A per-variable entry in `mono` wins over `default_mono`.
    py::object code = py_contains(mono, var) ? py::object(mono[var]) : py::object(self.attr("default_mono"));
    const std::optional<MonoShape> shape = MonoShape::from_code(code);
    // A code that MonoShape cannot read is shown unchanged.
    if (!shape) return code;
    switch (shape->kind) {
    case MonoShape::Kind::Free: return msg("2015");
    case MonoShape::Kind::Suggested: return msg("2016");
    // A linear code with a direction still to be found shows message "2017". One with a direction
    // already set, such as "L+", stays as written.
    case MonoShape::Kind::Linear: return shape->direction_to_find() ? msg("2017") : code;  // "L+"/"L-" as written
    case MonoShape::Kind::U: return msg("2018");
    }
    return code;
}

py::object first_of_pair(py::handle pair) { return unpack_exact(pair, 2)[0]; }

py::object suggestion_table(py::object self, py::handle pd) {
    // Concatenating the mapping stacks each variable's table under its key. reset_index exposes
    // that unnamed key level as "level_0", which is then renamed to the Vars label.
    py::object table = pd.attr("concat")(self.attr("mono_suggests_eventproba")).attr("reset_index")();
    py::object vars_label = msg("Vars");
    py::dict renames;
    renames["level_0"] = vars_label;
    table = table.attr("rename")(py::arg("columns") = renames);

    py::object suggested_label = msg("Suggested monotonicity");
    py::object setting_label = msg("Monotonicity of user Settings (actual use)");
    py::list suggested, shown;
    // The lists are filled in row order, so each text lines up with its row when assigned.
    for (py::handle var : table[vars_label]) {
        suggested.append(suggestion_text(self, var));
        shown.append(mono_setting_text(self, var));
    }
    py::dict added;
    added[suggested_label] = suggested;
    added[setting_label] = shown;
    table = table.attr("assign")(**added);

    py::object bins_label = msg("Bins");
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
    // Every remaining data column becomes a pair (Event rate, column), which gives a two-level
    // header.
    for (py::handle c : table.attr("columns")) pairs.append(py::make_tuple(rate_label, c));
    table.attr("columns") = pd.attr("MultiIndex").attr("from_tuples")(pairs);
    return table;
}

py::object bin_sheet_table(py::object self, py::handle bins_map, py::handle cols, py::handle pd, py::handle rep_list,
                           py::handle merge_desc) {
    py::object vars_label = msg("Vars");
    // With cols none, the whole map is used in its own order.
    py::object selected = py::reinterpret_borrow<py::object>(bins_map);
    if (!cols.is_none()) {
        py::dict subset;
        // The subset keeps bins_map's order, not the order of `cols`.
        for (py::handle var : keys_of(bins_map))
            if (py_contains(cols, var)) subset[var] = bins_map[var];
        selected = subset;
    }
    py::object table = stacked_bins_table(pd, rep_list, selected, vars_label, msg("SN"), msg("Bins"));
    // merge_desc returns a pair, and only the merged table is kept.
    table = first_of_pair(py::reinterpret_borrow<py::object>(merge_desc)(
        table, self.attr("var_describe_file_path"), py::arg("col") = vars_label));
    py::object in_vars = self.attr("clf").attr("in_vars");
    py::list marks;
    // The mark is set per row, so every bin row of a model variable carries "Y".
    for (py::handle var : table[vars_label]) marks.append(py::str(py_contains(in_vars, var) ? "Y" : ""));
    py::dict mark_column;
    mark_column[msg("In model or not")] = marks;
    return table.attr("assign")(**mark_column);
}

void write_bin_sheets(py::object self, py::handle stats, py::handle prefix, py::handle cols, py::handle pd,
                      py::handle rep_list, py::handle merge_desc,
                      const std::function<void(py::object table, py::object sheet)>& write) {
    // Items are listed up front. Sheets follow the order of uses and then data sets, and each
    // table is built and handed to `write` before the next one.
    for (py::handle use_entry : py::list(py::object(stats.attr("items")()))) {
        py::object use = use_entry[py::int_(0)];
        for (py::handle set_entry : py::list(py::object(use_entry[py::int_(1)].attr("items")()))) {
            py::object name = set_entry[py::int_(0)];
            // The name whole: the writer's title rules keep names that differ only at their end apart
            // where a plain cut would give two data sets one title.
            py::str full = py::str(prefix) + py::str(" ") + py::str(name) + py::str("(") + py::str(use) + py::str(")");
            write(bin_sheet_table(self, set_entry[py::int_(1)], cols, pd, rep_list, merge_desc), full);
        }
    }
}

}  // namespace tvx::flow
