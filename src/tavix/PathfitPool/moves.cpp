// The units of work of the search: one add candidate, one remove candidate, the deletion reasons
// of one left-out variable.
#include "pool.hpp"

namespace pool {

namespace {

// self._check(self._regression(cols), cols, current_perf), unpacked into its ten items.
std::vector<py::object> fit_and_check(py::object self, py::object cols, py::object current_perf) {
    py::object clf = self.attr("_regression")(cols);
    return tvx::unpack_exact(self.attr("_check")(clf, cols, current_perf), 10);
}

// Why `candidate` cannot join the model of `in_vars` without fitting it: it repeats what the model
// holds (a null object when it does not).
py::object repeats(py::object self, py::object in_vars, py::object candidate) {
    return tvx::repeated_column_reason(self.attr("X"), in_vars, candidate, self.attr("fit_weight"));
}

bool all_true(const std::vector<py::object>& t, std::initializer_list<int> items) {
    for (int i : items)
        if (!tvx::py_truthy(t[i])) return false;
    return true;
}

}  // namespace

py::tuple add_var(py::object self, py::object args) {
    py::object candidate = args[py::int_(0)];
    std::vector<py::object> pair = tvx::unpack_exact(args[py::int_(1)], 2);
    py::object in_vars = pair[0];
    py::object current_perf = pair[1];
    py::tuple result = py::make_tuple(py::none(), py::none(), current_perf);
    py::list cols;
    cols.append(candidate);
    for (auto v : py::iter(in_vars)) cols.append(v);
    tvx::with_note(
        [&]() {
            // a variable that repeats what the model holds is turned down unfitted
            if (repeats(self, in_vars, candidate)) return;
            std::vector<py::object> t = fit_and_check(self, cols, current_perf);
            if (tvx::py_truthy(t[2]) && all_true(t, {0, 1, 4, 6, 8})) result = py::make_tuple(candidate, py::none(), t[3]);
        },
        [&]() { return tvx::msgn("1074", py::make_tuple(in_vars, candidate)); });
    return result;
}

py::tuple rm_var(py::object self, py::object args) {
    py::object candidate = py::none();
    py::object in_vars = py::none();
    py::object current_perf;
    py::object accepted_perf;
    bool forced = false;
    bool accepted = false;
    tvx::with_note(
        [&]() {
            candidate = args[py::int_(0)];
            std::vector<py::object> pair = tvx::unpack_exact(args[py::int_(1)], 2);
            in_vars = pair[0];
            current_perf = pair[1];
            if (tvx::py_contains(self.attr("user_save_cols"), candidate)) {
                forced = true;
                return;
            }
            // The model less the candidate, read off the training table's columns (no rows copied).
            py::object head = self.attr("X").attr("iloc")[py::slice(0, 0, 1)];
            py::object kept = head.attr("__getitem__")(in_vars).attr("columns");
            py::list cols;
            for (auto c : kept)
                if (!tvx::py_compare(c, candidate, Py_EQ)) cols.append(c);
            py::object clf = self.attr("_regression")(cols);
            std::vector<py::object> t = tvx::unpack_exact(self.attr("_check")(clf, py::list(cols), current_perf), 10);
            accepted = all_true(t, {0, 1, 4, 6, 2, 8});
            accepted_perf = t[3];
        },
        [&]() { return tvx::msgn("1075", py::make_tuple(in_vars, candidate)); });
    if (!forced && accepted) return py::make_tuple(candidate, accepted_perf);
    return py::make_tuple(py::none(), current_perf);
}

py::tuple del_reason(py::object self, py::object args) {
    py::object col = args[py::int_(0)];
    std::vector<py::object> pair = tvx::unpack_exact(args[py::int_(1)], 2);
    py::object in_vars = pair[0];
    py::object current_perf = pair[1];
    py::list cols;
    cols.append(col);
    for (auto v : py::iter(in_vars)) cols.append(v);
    py::object repeated;
    std::vector<py::object> t = tvx::with_note(
        [&]() -> std::vector<py::object> {
            repeated = repeats(self, in_vars, col);
            if (repeated) return {};
            return fit_and_check(self, cols, current_perf);
        },
        [&]() { return tvx::msgn("0110", py::make_tuple(col, in_vars)); });
    if (repeated) {
        // not fitted: the one reason says what it repeats
        py::list one;
        one.append(repeated);
        return py::make_tuple(col, one);
    }

    py::object measure = self.attr("measure");
    py::list reasons;
    if (!tvx::py_truthy(t[2])) reasons.append(tvx::measure_reason(measure, t[3], current_perf));
    if (!tvx::py_truthy(t[4])) reasons.append(tvx::msgn("0078", py::make_tuple(t[5], self.attr("vif_max"))));
    if (!tvx::py_truthy(t[6])) reasons.append(tvx::msgn("0079", py::make_tuple(t[7], self.attr("corr_max"))));
    if (!tvx::py_truthy(t[1])) reasons.append(tvx::msg1("0080", self.attr("pvalue_max")));
    if (!tvx::py_truthy(t[0])) reasons.append(tvx::msg("0081"));
    if (!tvx::py_truthy(t[8])) {
        auto [gsplit, gindex] = group_format(self.attr("exc_group"));
        py::list pieces = col.attr("split")(gsplit);
        py::object name = pieces[gindex < 0 ? py::len(pieces) - 1 : 0];
        py::object members = t[9][name];
        members.attr("remove")(col);
        // The one reason text that is not in the message table: it names the conflicting variables.
        py::object text = py::str("与变量%s存在组冲突");
        PyObject* r = PyNumber_Remainder(text.ptr(), py::make_tuple(py::str(",").attr("join")(members)).ptr());
        if (!r) throw py::error_already_set();
        reasons.append(py::reinterpret_steal<py::object>(r));
    }
    if (py::len(reasons) == 0) reasons.append(tvx::msg("0140"));
    return py::make_tuple(col, reasons);
}

}  // namespace pool
