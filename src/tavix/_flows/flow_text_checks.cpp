#include "flow_text_checks.hpp"

#include <string>

#include "pyhelpers.hpp"
#include "target_values.hpp"

namespace tvx::flow {

namespace {

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Characters below U+0020 other than tab, line feed and carriage return: XML 1.0 has no way to
// write them, so a workbook holding one does not open (and openpyxl refuses it at the write).
bool cell_forbids(Py_UCS4 c) { return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D; }

// The control characters (C0, DEL, C1): a sheet title or a file name holding one shows a text
// that the reader cannot see, and the first ones make the workbook unreadable.
bool title_forbids(Py_UCS4 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool holds(py::handle text, bool (*forbids)(Py_UCS4)) {
    if (!PyUnicode_Check(text.ptr())) return false;
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (forbids(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// Up to kShownValues distinct values of `column` a cell cannot hold; numbers, dates and other
// columns that hold no text are passed without a look at their rows.
std::vector<py::object> unwritable_values(py::handle column) {
    std::vector<py::object> found;
    const std::string kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "O" && kind != "U" && kind != "S") return found;
    for (py::handle v : py::object(column.attr("dropna")().attr("unique")())) {
        if (!holds(v, cell_forbids)) continue;
        found.push_back(borrow(v));
        if (found.size() == kShownValues) break;
    }
    return found;
}

// The data sets whose workbook texts are checked: not the synthesized data set of a reject flow
// that ran before, which the flow's own nest holds and a data update checks again.
bool loaded_anew(py::handle self, py::handle datas, py::handle use, py::handle name, py::handle table) {
    py::object own = py::getattr(self, "datas", py::none());
    if (own.is_none() || own.is(borrow(datas)) || !py_contains(own, use)) return true;
    py::object sets = own[use];
    return !py_contains(sets, name) || !py::object(sets[name]).is(borrow(table));
}

}  // namespace

void workbook_text_faults(py::handle self, py::handle datas, py::handle folders, std::vector<py::object>& faults) {
    py::object syn_name = module_attr("tavix.ScoreCard", "SYN_DATA_NAME");
    py::object excluded = py::getattr(self, "exclude_cols", py::none());
    if (!excluded.is_none()) excluded = label_lookup(excluded);
    std::vector<py::object> value_settings;
    for (const char* setting : {"order_cate_vars", "unorder_cate_vars", "y_stat_group_cols"}) {
        py::object names = py::getattr(self, setting, py::none());
        if (!names.is_none()) value_settings.push_back(names);
    }
    for (py::handle use : datas) {
        for (py::handle item : py::object(datas[use].attr("items")())) {
            py::object name = item[py::int_(0)];
            py::object table = item[py::int_(1)];
            if (!loaded_anew(self, datas, use, name, table)) continue;
            if (name.equal(syn_name))
                faults.push_back(msgn("3301", py::make_tuple(py::repr(name), use, py::object(folders[use]),
                                                             py::repr(syn_name))));
            if (holds(name, title_forbids))
                faults.push_back(msgn("3300", py::make_tuple(py::repr(name), use, py::object(folders[use]))));
            std::vector<py::object> titles;
            for (py::handle col : py::object(table.attr("columns"))) {
                check_signals();
                if (!excluded.is_none() && py_contains(excluded, col)) continue;
                if (holds(col, cell_forbids)) titles.push_back(borrow(col));
                bool shown_in_cells = false;
                for (const auto& names : value_settings) shown_in_cells = shown_in_cells || py_contains(names, col);
                if (!shown_in_cells) continue;
                const std::vector<py::object> values = unwritable_values(table[col]);
                if (values.empty()) continue;
                faults.push_back(msgn(counted("3303", static_cast<long long>(values.size())).c_str(),
                                      py::make_tuple(py::repr(col), name, use, listed(values))));
            }
            if (!titles.empty())
                faults.push_back(msgn(counted("3302", static_cast<long long>(titles.size())).c_str(),
                                      py::make_tuple(name, use, listed(titles))));
        }
    }
}

void look_alike_name_faults(py::handle datas, py::handle folders, std::vector<py::object>& faults) {
    py::object normalize = module_attr("unicodedata", "normalize");
    py::object as_ascii = module_attr("builtins", "ascii");
    py::dict forms;  // composed form of a name -> [(name, "folder (use)")] in nest order
    for (py::handle use : datas) {
        for (py::handle name : py::object(datas[use])) {
            if (!PyUnicode_Check(name.ptr())) continue;
            py::object form = normalize("NFC", name);
            if (!forms.contains(form)) forms[form] = py::list();
            py::reinterpret_borrow<py::list>(forms[form]).append(
                py::make_tuple(borrow(name), py::str("{} ({})").format(py::object(folders[use]), use)));
        }
    }
    for (py::handle item : py::object(forms.attr("items")())) {
        py::list holders = py::reinterpret_borrow<py::list>(item[py::int_(1)]);
        py::list names, where;
        for (py::handle holder : holders) {
            py::object name = holder[py::int_(0)];
            if (!py_contains(names, as_ascii(name))) names.append(as_ascii(name));
            where.append(holder[py::int_(1)]);
        }
        if (py::len(names) > 1)
            faults.push_back(msgn("3307", py::make_tuple(py::str(", ").attr("join")(names),
                                                         py::str(", ").attr("join")(where))));
    }
}

}  // namespace tvx::flow
