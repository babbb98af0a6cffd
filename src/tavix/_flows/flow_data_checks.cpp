#include "flow_data_checks.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "category_values.hpp"
#include "data_uses.hpp"
#include "decimal_values.hpp"
#include "flow_text_checks.hpp"
#include "flow_unseen_specials.hpp"
#include "pyhelpers.hpp"
#include "target_values.hpp"
#include "weights.hpp"

namespace tvx::flow {

namespace {

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

long count_true(py::handle mask) { return py::int_(mask.attr("sum")()).cast<long>(); }

// The folder setting of a data use, named in the message of an empty folder.
py::str folder_setting(py::handle use) {
    for (const auto& known : kDataUses)
        if (borrow(use).equal(py::str(known.text))) return py::str(known.folder_setting);
    return py::str(use);
}

// Refuses (ValueError) the faults found, all at once: a fix and a rerun for each would be needed
// otherwise. One fault is its message alone.
void refuse_all(const std::vector<py::object>& faults) {
    if (faults.empty()) return;
    if (faults.size() == 1) raise(PyExc_ValueError, faults.front());
    py::list lines;
    for (const auto& f : faults) lines.append(py::str("- ") + py::str(f));
    raise(PyExc_ValueError, msgn("data_faults", py::make_tuple(faults.size(), py::str("\n").attr("join")(lines))));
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

// The class text of y_label as the target column `kind` (numpy's kind code) holds it: "TRUE" as
// True, "1" as 1 or 1.0; None where the text reads as no such value.
py::object typed_class(py::handle text, const std::string& kind) {
    const std::string t = py::str(text).attr("strip")().attr("lower")().cast<std::string>();
    if (kind == "b") {
        if (t == "true" || t == "1") return py::bool_(true);
        if (t == "false" || t == "0") return py::bool_(false);
        return py::none();
    }
    if (!reads_as_number(text)) return py::none();
    py::float_ number(py::reinterpret_steal<py::object>(PyFloat_FromString(text.ptr())));
    if (kind == "f") return number;
    const double v = number.cast<double>();
    if (std::isfinite(v) && v == std::floor(v))
        return py::int_(py::reinterpret_steal<py::object>(PyNumber_Long(number.ptr())));
    return py::none();
}

// A target that the loader typed (booleans, numbers: a Parquet column, or a loader of the user's)
// while y_label names its classes as texts never matches them: said so, with the y_label to write.
void refuse_typed_target(const DataSet& d, py::handle y, py::handle target, py::handle unevent, py::handle event,
                         const OtherTargetRows& other) {
    if (!PyUnicode_Check(unevent.ptr()) || !PyUnicode_Check(event.ptr())) return;
    const std::string kind = py::str(target.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return;
    py::object u = typed_class(unevent, kind), e = typed_class(event, kind);
    py::str read_as(kind == "b" ? "booleans (True, False)" : "numbers");
    py::str write = (u.is_none() || e.is_none())
                        ? py::str("the two values as read")
                        : py::str("{{\"unevent\": {}, \"event\": {}}}").format(py::str(u), py::str(e));
    raise(PyExc_ValueError, msgn("target_typed", py::make_tuple(y, d.name, d.use, read_as, shown(unevent),
                                                                shown(event), listed(other.examples), write)));
}

// The rows of every table are counted and fitted by class, so a target value that is neither
// class, or none at all, would be counted wrongly or fail a later step far from its cause.
void check_target(const DataSet& d, py::handle y, py::handle y_label) {
    py::object target = d.table[y];
    auto [unevent, event] = class_values(y_label);
    const OtherTargetRows other = other_target_rows(target, unevent, event);
    if (other.rows) refuse_typed_target(d, y, target, unevent, event, other);
    if (const long long n = other.rows)
        raise(PyExc_ValueError, msgn(counted("1624", n).c_str(), py::make_tuple(y, d.name, d.use, n, shown(unevent),
                                                                           shown(event), listed(other.examples))));
    if (long n = count_true(target.attr("isna")()))
        raise(PyExc_ValueError,
              msgn(counted("1625", n).c_str(), py::make_tuple(y, d.name, d.use, n, shown(unevent), shown(event))));
}

// A variable that is not declared categorical is binned as a number: text or dates there would
// fail deep inside the binning, naming neither the column nor the setting. Text that reads as a
// number ("36", as a Parquet string column stores it) is refused too: the binning compares values
// with number bounds, which a text never passes. Numeric columns pass without a look at their rows;
// other columns are looked at by distinct value, every one, since a single word among numbers
// stored as text ("abc" among "0.0", "6.0") is the value to show first. The faults go to `faults`.
void numeric_variable_faults(const DataSet& d, py::handle col, py::handle date_types,
                             std::vector<py::object>& faults) {
    py::object column = d.table[col];
    const std::string kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>();
    if (kind == "i" || kind == "u" || kind == "f" || kind == "b" || kind == "c") return;
    std::vector<py::object> texts, number_texts, dates;
    if (kind == "M" || kind == "m") {
        dates = examples(column, column.attr("notna")());
    } else {
        for (py::handle v : py::object(column.attr("dropna")().attr("unique")())) {
            if (PyObject_IsInstance(v.ptr(), date_types.ptr()) == 1) {
                if (dates.size() < kShownValues) dates.push_back(borrow(v));
            } else if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) {
                auto& found = reads_as_number(v) ? number_texts : texts;
                if (found.size() < kShownValues) found.push_back(borrow(v));
            }
            if (texts.size() == kShownValues && dates.size() == kShownValues) break;
        }
    }
    if (!dates.empty()) faults.push_back(msgn("1629", py::make_tuple(col, d.name, d.use, listed(dates))));
    if (!texts.empty()) {
        for (std::size_t i = 0; texts.size() < kShownValues && i < number_texts.size(); ++i)
            texts.push_back(number_texts[i]);
        faults.push_back(msgn("1628", py::make_tuple(col, d.name, d.use, listed(texts))));
    } else if (!number_texts.empty()) {
        faults.push_back(msgn("1691", py::make_tuple(col, d.name, d.use, listed(number_texts), col)));
    }
}

// The variables of the training data set (its columns that are no target, weight or excluded
// column) that the data set `d` lacks, each with the columns of `d` of a like title (a blank after
// it, another letter case), where there are any: every data set is
// binned, counted and scored by those names from step 2 on, where a lacking one would fail naming
// neither the data set nor the column.
void lacking_variable_faults(const DataSet& d, py::handle train_table, py::handle train, py::handle not_X_cols,
                             std::vector<py::object>& faults) {
    py::object columns = d.table.attr("columns");
    if (d.table.is(borrow(train_table))) return;
    py::object closest = module_attr("tavix.Config", "_closest_names");
    py::list lacking;
    for (py::handle var : py::object(train_table.attr("columns"))) {
        if (py_contains(not_X_cols, var) || py_contains(columns, var)) continue;
        py::str near = closest(var, columns, py::arg("only_close") = true);
        lacking.append(py::len(near) ? py::object(msgn("lacking_variable_near", py::make_tuple(py::repr(var), near)))
                                     : py::object(py::repr(var)));
    }
    if (py::len(lacking) == 0) return;
    faults.push_back(msgn(counted("data_set_lacks_variables", static_cast<long long>(py::len(lacking))).c_str(),
                          py::make_tuple(d.name, d.use, py::str(", ").attr("join")(lacking), train)));
}

// One data-set name in two data folders: settings, filters and reports name a data set by its name
// alone, so one of the two would be measured and the other passed over without a word.
void check_names_unique(py::handle datas, py::handle folders) {
    std::vector<py::object> faults;
    py::dict holders;  // data-set name -> list of "folder (use)"
    for (py::handle use : datas) {
        for (py::handle name : py::object(datas[use])) {
            if (!holders.contains(name)) holders[name] = py::list();
            py::reinterpret_borrow<py::list>(holders[name]).append(
                py::str("{} ({})").format(py::object(folders[use]), use));
        }
    }
    for (py::handle item : py::object(holders.attr("items")())) {
        py::list where = py::reinterpret_borrow<py::list>(item[py::int_(1)]);
        if (py::len(where) > 1)
            faults.push_back(msgn("data_set_in_two_folders",
                                  py::make_tuple(py::object(item[py::int_(0)]), py::str(", ").attr("join")(where))));
    }
    look_alike_name_faults(datas, folders, faults);
    refuse_all(faults);
}

// The three weight settings, in the order of the non-variable column list.
constexpr const char* kWeightSettings[] = {"sample_weight_col", "fit_weight_col", "measure_weight_col"};

// A weight column that would subtract rows from the counts (negative) or make every sum it enters
// meaningless (missing, infinite) is refused here rather than met as a wrong count or a library's
// failure blamed on a variable several steps later.
void check_weight_columns(const DataSet& d, py::handle self) {
    py::object columns = d.table.attr("columns");
    for (const char* setting : kWeightSettings) {
        py::object col = self.attr(setting);
        if (col.is_none() || !py_contains(columns, col)) continue;
        py::object column = d.table[col];
        // Text that reads as numbers ("1.0", as a Parquet file may store it) would pass the number
        // check below and then be joined, not added, wherever the weights are summed.
        const std::string kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>();
        if (kind != "i" && kind != "u" && kind != "f" && kind != "b")
            raise(PyExc_ValueError, msgn("1657", py::make_tuple(col, py::str(setting), d.name, d.use,
                                                                listed(examples(column, column.attr("notna")())),
                                                                py::str(setting))));
        tvx::kernels::WeightFaults faults = with_note([&] { return weight_faults_of(column); }, [&] {
            py::str given = py::str("of the data set {} of {}").format(d.name, d.use);
            return msgn("1635", py::make_tuple(given, py::repr(col)));
        });
        if (faults.any())
            raise(PyExc_ValueError, msgn("1630", py::make_tuple(col, py::str(setting), d.name, d.use,
                                                                weight_faults_text(faults), py::str(setting))));
    }
}

// The weight columns the bins (sample weight) and the fit (fit weight) count the training rows with,
// each column once, with the setting that names it.
std::vector<std::pair<py::object, const char*>> counting_weights(py::handle self, py::handle table) {
    std::vector<std::pair<py::object, const char*>> weights;
    for (const char* setting : {"sample_weight_col", "fit_weight_col"}) {
        py::object col = self.attr(setting);
        if (col.is_none() || !py_contains(table.attr("columns"), col)) continue;
        if (weights.empty() || !weights.front().first.equal(col)) weights.emplace_back(col, setting);
    }
    return weights;
}

// A model is fitted on events against non-events: a training data set holding one class only would
// pass the binning and fail inside the regression library, after the earlier results were replaced.
// A class whose rows all weigh 0 is absent from the counts and the fit just the same.
void check_both_classes(py::handle self, py::handle train_table, py::handle train, py::handle y,
                        py::handle y_label) {
    if (y.is_none() || !py_contains(train_table.attr("columns"), y)) return;
    py::object table = py::reinterpret_borrow<py::object>(train_table);
    py::object target = table[y];
    auto [unevent, event] = class_values(y_label);
    py::object event_rows = target.attr("__eq__")(event);
    py::object unevent_rows = target.attr("__eq__")(unevent);
    const long events = count_true(event_rows);
    const long unevents = count_true(unevent_rows);
    if (events == 0 || unevents == 0) {
        const bool only_events = unevents == 0;
        raise(PyExc_ValueError, msgn("1653", py::make_tuple(y, train, shown(only_events ? event : unevent),
                                                            only_events ? events : unevents,
                                                            shown(only_events ? unevent : event))));
    }
    // Weights are numbers of at least 0 here (checked before), so a class weighs nothing exactly
    // when none of its rows weighs more than 0: no sum, which could round a tiny weight away.
    for (const auto& [col, setting] : counting_weights(self, table)) {
        py::object positive = table[col].attr("__gt__")(py::int_(0));
        for (const auto& [value, rows, count, other] :
             {std::make_tuple(event, event_rows, events, unevent), std::make_tuple(unevent, unevent_rows, unevents, event)}) {
            if (count_true(rows.attr("__and__")(positive)) > 0) continue;
            raise(PyExc_ValueError, msgn(counted("1692", count).c_str(),
                                         py::make_tuple(y, train, count, shown(value), col, py::str(setting),
                                                        shown(other), py::str(setting))));
        }
    }
}

// Bins are made on the training data and widened over the others: a variable the training data
// set never fills gets no bin for the values another data set holds, and the widening would fail
// in step 2 blaming bins the user never gave.
void check_variables_filled_in_training(py::handle datas, py::handle train_table, py::handle train,
                                        py::handle not_X_cols) {
    if (py::len(train_table) == 0) return;  // no rows at all: the class warning says so
    py::object empty = py::reinterpret_borrow<py::object>(train_table).attr("isna")().attr("all")();
    for (py::handle col : py::object(empty.attr("index")[empty])) {
        if (py_contains(not_X_cols, col)) continue;
        for (py::handle use : datas) {
            for (py::handle item : py::object(datas[use].attr("items")())) {
                py::object table = item[py::int_(1)];
                if (table.is(py::reinterpret_borrow<py::object>(train_table))) continue;
                if (!py_contains(table.attr("columns"), col)) continue;
                if (py_truthy(table[col].attr("notna")().attr("any")()))
                    raise(PyExc_ValueError, msgn("1636", py::make_tuple(col, train, py::object(item[py::int_(0)]),
                                                                        use, col)));
            }
        }
    }
}

// An order list naming none of a variable's training values would turn every value into the
// wildcard and leave a variable that tells only missing from present: refused before the steps.
void check_order_lists(py::handle self, py::handle table, py::handle train, py::handle model_use) {
    py::object order_cate = self.attr("order_cate_vars");
    if (order_cate.is_none()) return;
    py::object check = module_attr("tavix.Category", "_check_order_list");
    py::object columns = table.attr("columns");
    for (py::handle var : order_cate) {
        py::object order_list = order_cate[var];
        if (order_list.is_none() || !py_contains(columns, var)) continue;
        py::object groups = declared_groups(self, var);
        py::object column = table[var];
        with_note([&] { check(column, order_list, groups.is_none() ? py::object(py::list()) : groups); },
                  [&] { return msgn("1617", py::make_tuple(train, model_use)); });
    }
}

py::object date_and_time_types() {
    py::module_ dt = py::module_::import("datetime");
    py::module_ np = py::module_::import("numpy");
    return py::make_tuple(dt.attr("date"), dt.attr("time"), dt.attr("timedelta"), np.attr("datetime64"),
                          np.attr("timedelta64"), module_attr("pandas", "Period"));
}

}  // namespace

namespace {

// Decimal columns (a Parquet decimal column, a NUMERIC column of a loader's read_sql) as the
// float64 numbers they are, read once where the data come in: every step, filter and report then
// sees the numbers the binning functions read, 8 bytes a cell instead of an object. Categorical
// variables keep their codes ("1.00"), and the columns that are no numbers to the flow (ids,
// groups) what they hold.
py::object decimals_as_numbers(py::handle self, py::object sets) {
    std::vector<py::object> kept;
    for (const char* setting : {"order_cate_vars", "unorder_cate_vars", "exclude_cols", "y_stat_group_cols"}) {
        py::object names = py::getattr(self, setting, py::none());
        if (!names.is_none()) kept.push_back(label_lookup(names));
    }
    return tvx::decimal_numbers(sets, [&kept](py::handle name) {
        for (const auto& names : kept)
            if (py_contains(names, name)) return false;
        return true;
    });
}

}  // namespace

py::object load_data_folder(py::handle self, py::handle loader, py::handle path) {
    py::object call = py::reinterpret_borrow<py::object>(loader);
    if (!is_own(call, "tavix.ScoreCard", "load_all_files")) return decimals_as_numbers(self, call(path));
    py::list declared;
    for (const char* setting : {"order_cate_vars", "unorder_cate_vars"}) {
        py::object names = self.attr(setting);
        if (names.is_none()) continue;
        for (py::handle name : names) declared.append(name);
    }
    // A target whose classes y_label names as texts is read as the file writes it: pandas would
    // read TRUE/FALSE as booleans and 0/1 as numbers, which the texts "TRUE" and "1" never match.
    py::object y = py::getattr(self, "y", py::none());
    py::object y_label = py::getattr(self, "y_label", py::none());
    if (!y.is_none() && !y_label.is_none()) {
        try {
            auto [unevent, event] = class_values(y_label);
            if (PyUnicode_Check(unevent.ptr()) && PyUnicode_Check(event.ptr())) declared.append(y);
        } catch (py::error_already_set& error) {  // a y_label of another form: its own check names it
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    py::object excluded = py::getattr(self, "exclude_cols", py::none());
    py::list set_aside;
    if (!excluded.is_none())
        for (py::handle name : excluded) set_aside.append(name);
    return decimals_as_numbers(
        self, call(path, py::arg("text_columns") = declared, py::arg("exclude_cols") = set_aside));
}

void check_loaded_datas(py::object self, py::handle datas, py::handle model_use, py::handle reject_use) {
    py::object folders = self.attr("use_data_file_path");
    py::object train = self.attr("train_data_name");
    for (py::handle use : datas) {
        if (py::len(datas[use]) == 0)
            raise(PyExc_ValueError, msgn("1621", py::make_tuple(folders[use], use, folder_setting(use))));
    }
    // A data update may load other uses into a nest that holds no model data yet: the training
    // data set's checks then wait for step 1.
    const bool has_model_data = py_contains(datas, model_use);
    py::object model_sets = has_model_data ? py::object(datas[model_use]) : py::object(py::dict());
    if (has_model_data && !py_contains(model_sets, train)) {
        std::vector<py::object> names;
        for (py::handle name : model_sets) names.push_back(borrow(name));
        raise(PyExc_ValueError, msgn("1622", py::make_tuple(folders[model_use], train, listed(names))));
    }
    check_names_unique(datas, folders);
    // A setting naming a column or data set that was not read would be passed over, or fail a later
    // step: refused before the data sets' own checks, which would otherwise blame the data.
    module_attr("tavix.Config", "check_names")(self, datas, model_use, reject_use);

    py::object y = self.attr("y");
    py::object y_label = self.attr("y_label");
    py::object measure = self.attr("measure_data_name");
    py::object not_X_cols = label_lookup(self.attr("not_X_cols"));
    py::object order_cate = self.attr("order_cate_vars");
    py::object unorder_cate = self.attr("unorder_cate_vars");
    py::object date_types = date_and_time_types();
    py::str wild("**");  // the wildcard every flow caller of the category functions leaves at its default
    // What the data sets' variables hold is gathered over every data set and refused at once.
    std::vector<py::object> faults;
    workbook_text_faults(self, datas, folders, faults);

    for (py::handle use : datas) {
        const bool rejects = borrow(use).equal(borrow(reject_use));
        for (py::handle item : py::object(datas[use].attr("items")())) {
            const DataSet d{item[py::int_(1)], item[py::int_(0)], borrow(use)};
            py::object columns = d.table.attr("columns");

            // Bins, shares and scores of a data set without records are empty or divide by zero
            // several steps later; the file is named here instead.
            if (py::len(d.table) == 0)
                raise(PyExc_ValueError, msgn("1652", py::make_tuple(d.name, d.use, folders[use])));

            py::object repeated = columns[columns.attr("duplicated")()];
            if (py::len(repeated) > 0)
                raise(PyExc_ValueError, msgn("1626", py::make_tuple(d.name, d.use, py::object(repeated[py::int_(0)]))));

            const bool needs_target = (borrow(use).equal(model_use) && d.name.equal(train)) ||
                                      (!measure.is_none() && d.name.equal(measure));
            const bool has_target = !y.is_none() && py_contains(columns, y);
            if (needs_target && !has_target)
                raise(PyExc_ValueError, msgn("1623", py::make_tuple(d.name, d.use, y)));
            if (has_target && !rejects) check_target(d, y, y_label);
            check_weight_columns(d, self);

            if (has_model_data)
                lacking_variable_faults(d, model_sets[train], train, not_X_cols, faults);
            for (py::handle col : columns) {
                check_signals();
                if (py_contains(not_X_cols, col)) continue;
                if (py_contains(order_cate, col) || py_contains(unorder_cate, col)) {
                    for (const auto& fault : category_value_faults(d.table[col], wild, kShownValues, false)) {
                        const char* where = fault.values.size() == 1 ? "1617" : "1617_many";
                        faults.push_back(py::str(category_fault_message(fault, col, wild)) + py::str(" ") +
                                         py::str(msgn(where, py::make_tuple(d.name, d.use))));
                    }
                } else {
                    numeric_variable_faults(d, col, date_types, faults);
                }
            }
        }
    }
    refuse_all(faults);
    if (!has_model_data) return;
    check_both_classes(self, model_sets[train], train, y, y_label);
    check_order_lists(self, model_sets[train], train, model_use);
    check_variables_filled_in_training(datas, model_sets[train], train, not_X_cols);
}

void warn_small_classes(py::object self, py::handle datas, py::handle model_use) {
    py::object y = self.attr("y");
    py::object train = self.attr("train_data_name");
    py::object table = datas[model_use][train];
    if (y.is_none() || !py_contains(table.attr("columns"), y)) return;
    py::object target = table[y];
    const auto weights = counting_weights(self, table);
    auto [unevent, event] = class_values(self.attr("y_label"));
    for (const py::object& value : {unevent, event}) {
        py::object rows = target.attr("__eq__")(value);
        const long count = count_true(rows);
        bool few = count < kMinClassRows;
        py::list counts;
        for (const auto& [col, setting] : weights) {
            const double sum = py_float(table[col][rows].attr("sum")());
            few = few || sum < kMinClassRows;
            counts.append(msgn("1638", py::make_tuple(py::str(float_text(np_around(sum, 2))), col, py::str(setting))));
        }
        if (weights.empty()) counts.append(msg("1639"));
        if (few)
            print_line(msgn(counted("1637", count).c_str(), py::make_tuple(train, shown(value), y, count, py::str(", ").attr("join")(counts),
                                                   kMinClassRows)));
    }
}

}  // namespace tvx::flow
