#include "flow_data_checks.hpp"

#include <string>
#include <utility>
#include <vector>

#include "category_values.hpp"
#include "pyhelpers.hpp"

namespace tvx::flow {

namespace {

constexpr std::size_t kExamples = 3;

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

long count_true(py::handle mask) { return py::int_(mask.attr("sum")()).cast<long>(); }

// The folder setting of a data use, named in the message of an empty folder.
py::str folder_setting(py::handle use) {
    static const std::pair<const char*, const char*> kSettings[] = {
        {"modelData", "model_data_file_path"}, {"perfData", "performance_data_file_path"},
        {"psiData", "psi_data_file_path"},     {"ootData", "oot_data_file_path"},
        {"rejData", "reject_data_file_path"},
    };
    for (const auto& [value, setting] : kSettings)
        if (borrow(use).equal(py::str(value))) return py::str(setting);
    return py::str(use);
}

// A value as a message shows it: texts quoted, so that blanks and empty texts show; anything else
// by its str() (numpy 2's repr would say "np.int64(2)").
py::str shown(py::handle value) { return PyUnicode_Check(value.ptr()) ? py::repr(value) : py::str(value); }

py::str listed(const std::vector<py::object>& values) {
    py::list texts;
    for (const auto& v : values) texts.append(shown(v));
    return py::str(", ").attr("join")(texts);
}

// Up to kExamples distinct values of `column` where `mask` holds, in order of appearance.
std::vector<py::object> examples(py::handle column, py::handle mask) {
    std::vector<py::object> found;
    for (py::handle v : py::object(column[mask].attr("unique")())) {
        found.push_back(borrow(v));
        if (found.size() == kExamples) break;
    }
    return found;
}

bool reads_as_number(py::handle text) {
    PyObject* number = PyFloat_FromString(text.ptr());
    if (number) {
        Py_DECREF(number);
        return true;
    }
    PyErr_Clear();
    return false;
}

struct DataSet {
    py::object table, name, use;
};

// The rows of every table are counted and fitted by class, so a target value that is neither
// class, or none at all, would be counted wrongly or fail a later step far from its cause.
void check_target(const DataSet& d, py::handle y, py::handle y_label) {
    py::object target = d.table[y];
    py::object unevent = py::int_(0), event = py::int_(1);
    if (!y_label.is_none()) {
        unevent = y_label[py::str("unevent")];
        event = y_label[py::str("event")];
    }
    py::object missing = target.attr("isna")();
    py::list classes;
    classes.append(unevent);
    classes.append(event);
    py::object other = target.attr("isin")(classes).attr("__or__")(missing).attr("__invert__")();
    if (long n = count_true(other))
        raise(PyExc_ValueError, msgn("1624", py::make_tuple(y, d.name, d.use, n, shown(unevent), shown(event),
                                                            listed(examples(target, other)))));
    if (long n = count_true(missing))
        raise(PyExc_ValueError,
              msgn("1625", py::make_tuple(y, d.name, d.use, n, shown(unevent), shown(event))));
}

// A variable that is not declared categorical is binned as a number: text or dates there would
// fail deep inside the binning, naming neither the column nor the setting.
void check_numeric_variable(const DataSet& d, py::handle col, py::handle date_types) {
    py::object column = d.table[col];
    const std::string kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>();
    if (kind == "i" || kind == "u" || kind == "f" || kind == "b" || kind == "c") return;
    std::vector<py::object> texts, dates;
    if (kind == "M" || kind == "m") {
        dates = examples(column, column.attr("notna")());
    } else {
        for (py::handle v : py::object(column.attr("dropna")().attr("unique")())) {
            if (PyObject_IsInstance(v.ptr(), date_types.ptr()) == 1)
                dates.push_back(borrow(v));
            else if ((PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) && !reads_as_number(v))
                texts.push_back(borrow(v));
            if (texts.size() == kExamples || dates.size() == kExamples) break;
        }
    }
    if (!dates.empty()) raise(PyExc_ValueError, msgn("1629", py::make_tuple(col, d.name, d.use, listed(dates))));
    if (!texts.empty()) raise(PyExc_ValueError, msgn("1628", py::make_tuple(col, d.name, d.use, listed(texts))));
}

py::object date_and_time_types() {
    py::module_ dt = py::module_::import("datetime");
    py::module_ np = py::module_::import("numpy");
    return py::make_tuple(dt.attr("date"), dt.attr("time"), dt.attr("timedelta"), np.attr("datetime64"),
                          np.attr("timedelta64"), module_attr("pandas", "Period"));
}

}  // namespace

void check_loaded_datas(py::object self, py::handle datas, py::handle model_use, py::handle reject_use) {
    py::object folders = self.attr("use_data_file_path");
    py::object train = self.attr("train_data_name");
    for (py::handle use : datas) {
        if (py::len(datas[use]) == 0)
            raise(PyExc_ValueError, msgn("1621", py::make_tuple(folders[use], use, folder_setting(use))));
    }
    py::object model_sets = datas[model_use];
    if (!py_contains(model_sets, train)) {
        std::vector<py::object> names;
        for (py::handle name : model_sets) names.push_back(borrow(name));
        raise(PyExc_ValueError, msgn("1622", py::make_tuple(folders[model_use], train, listed(names))));
    }

    py::object y = self.attr("y");
    py::object y_label = self.attr("y_label");
    py::object measure = self.attr("measure_data_name");
    py::object not_X_cols = self.attr("not_X_cols");
    py::object order_cate = self.attr("order_cate_vars");
    py::object unorder_cate = self.attr("unorder_cate_vars");
    py::object date_types = date_and_time_types();
    py::str wild("**");  // the wildcard every flow caller of the category functions leaves at its default

    for (py::handle use : datas) {
        const bool rejects = borrow(use).equal(borrow(reject_use));
        for (py::handle item : py::object(datas[use].attr("items")())) {
            const DataSet d{item[py::int_(1)], item[py::int_(0)], borrow(use)};
            py::object columns = d.table.attr("columns");

            py::object repeated = columns[columns.attr("duplicated")()];
            if (py::len(repeated) > 0)
                raise(PyExc_ValueError, msgn("1626", py::make_tuple(d.name, d.use, py::object(repeated[py::int_(0)]))));

            const bool needs_target = (borrow(use).equal(model_use) && d.name.equal(train)) ||
                                      (!measure.is_none() && d.name.equal(measure));
            const bool has_target = !y.is_none() && py_contains(columns, y);
            if (needs_target && !has_target)
                raise(PyExc_ValueError, msgn("1623", py::make_tuple(d.name, d.use, y)));
            if (has_target && !rejects) check_target(d, y, y_label);

            for (py::handle col : columns) {
                check_signals();
                if (py_contains(not_X_cols, col)) continue;
                if (py_contains(order_cate, col) || py_contains(unorder_cate, col)) {
                    with_note([&] { check_category_values(d.table[col], col, wild); },
                              [&] { return msgn("1617", py::make_tuple(d.name, d.use)); });
                } else {
                    check_numeric_variable(d, col, date_types);
                }
            }
        }
    }
}

}  // namespace tvx::flow
