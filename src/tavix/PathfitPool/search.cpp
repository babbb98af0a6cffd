// fit: the entry with the fixed-set path, the forced variables and the stepwise rounds; the final
// part (refit, reasons, tables, workbook) follows in final.cpp.
#include "pool.hpp"

namespace pool {

namespace {

// A round's record: label -> value, in the order the round sets them (a table row at the end).
py::object empty_record() { return py::dict(); }

void put(py::object record, const char* key, py::handle value) { record[tvx::label(key)] = value; }

// Fits the forced variables alone and records which of them already break the VIF, p-value or
// sign limit there: those are exempt from that check in every later candidate model.
void forced_stage(py::object self, py::list in_vars) {
    py::object save = self.attr("user_save_cols");
    tvx::with_note(
        [&]() {
            py::object clf = self.attr("_regression")(save);
            for (auto v : py::iter(save)) in_vars.append(v);

            py::object vif_max = self.attr("vif_max");
            if (!vif_max.is_none()) {
                py::object vif = pp("VIF")(self.attr("X").attr("__getitem__")(py::list(save)));
                py::setattr(self, "given_large_vif_cols", tvx::vifs_above(vif.attr("__getitem__")("VIF Factor"), vif_max));
            }
            py::object pvalue_max = self.attr("pvalue_max");
            if (!pvalue_max.is_none())
                py::setattr(self, "given_large_pvalue_cols", tvx::pvalues_above(clf.attr("pvalues"), pvalue_max));
            py::object coef_sign = self.attr("coef_sign");
            if (has_items(coef_sign)) {
                py::object wrong = self.attr("coef_incorret_cols");  // appended in place
                tvx::append_wrong_signs(wrong, clf.attr("params"), coef_sign);
            }
        },
        [&]() { return tvx::msg1("1083", save); });
}

// The winner of a move: the last result of the stable ascending sort by the measure at `pos`.
std::vector<py::object> winner(py::list results, int pos, size_t size) {
    py::object key = py::module_::import("operator").attr("itemgetter")(pos);
    py::list ranked = py::module_::import("builtins").attr("sorted")(results, py::arg("key") = key);
    return tvx::unpack_exact(ranked[py::len(ranked) - 1], size);
}

struct StopMessages {
    const char* printed;
    const char* stored;
};

// Stops 1 to 7: the printed message and the stored description.
constexpr StopMessages kStops[] = {{"0084", "0085"}, {"0086", "0087"}, {"0092", "0093"}, {"0095", "0096"},
                                   {"0097", "0098"}, {"0103", "0104"}, {"0105", "0106"}};

// Prints the stop's message, stores its description and closes the record. The shared message
// texts name the round and the model size, the descriptions the model size.
void stop(int k, py::object record, py::list records, long c, py::list in_vars) {
    const StopMessages& s = kStops[k - 1];
    const long long n = static_cast<long long>(py::len(in_vars));
    py::int_ size(n);
    tvx::print_line(tvx::msgn(tvx::counted(s.printed, n).c_str(), py::make_tuple(py::int_(c), size)));
    put(record, "Description of the round", tvx::msg1(tvx::counted(s.stored, n).c_str(), size));
    records.append(record);
}

py::tuple run_fit(py::object self) {
    long c = 0;
    py::list in_vars;
    py::list records;
    py::object current_perf = tvx::negated(pp("np").attr("inf"));
    tvx::reset_exemptions(self);

    py::object fixed = self.attr("user_set_cols");
    if (has_items(fixed)) {
        for (auto v : py::iter(fixed)) in_vars.append(v);
        py::object record = empty_record();
        put(record, "Round", py::int_(1));
        put(record, "Description of the round", tvx::msg("0082"));
        records.append(record);
        Workers unused(self);  // the fixed set evaluates no candidate: no pool is opened
        return final_results(self, in_vars, current_perf, records, unused);
    }
    if (has_items(self.attr("user_save_cols"))) forced_stage(self, in_vars);

    Workers workers(self);
    while (!has_items(self.attr("user_set_cols"))) {
        tvx::check_signals();
        py::object record = empty_record();
        ++c;
        put(record, "Round", py::int_(c));
        py::object X = self.attr("X");
        if (tvx::py_compare(py::int_(py::len(in_vars)), self.attr("iter_num"), Py_GT)) {
            stop(1, record, records, c, in_vars);
            break;
        }
        py::object out_vars = outside(X, in_vars);
        if (py::len(out_vars) == 0) {
            stop(2, record, records, c, in_vars);
            break;
        }

        std::vector<py::object> added = winner(workers.evaluate("_add_var", out_vars, in_vars, current_perf), 2, 3);
        py::object add_var = added[0];
        if (!add_var.is_none()) {
            tvx::print_line(tvx::msgn("0088", py::make_tuple(py::int_(c), add_var)));
            put(record, "0089", add_var);
            in_vars.append(add_var);
            current_perf = added[2];
        }
        if (py::len(in_vars) == 0) {
            stop(3, record, records, c, in_vars);
            break;
        }

        std::vector<py::object> removed = winner(workers.evaluate("_rm_var", in_vars, in_vars, current_perf), 1, 2);
        py::object rm_var = removed[0];
        if (!rm_var.is_none()) {
            put(record, "0091", rm_var);
            tvx::print_line(tvx::msgn("0094", py::make_tuple(py::int_(c), rm_var)));
            in_vars.attr("remove")(rm_var);
            if (py::len(in_vars) == 0) {
                stop(4, record, records, c, in_vars);
                break;
            }
            current_perf = removed[1];
        } else if (add_var.is_none()) {
            stop(5, record, records, c, in_vars);
            break;
        }

        py::object text = tvx::measure_text(self.attr("measure"), current_perf);
        put(record, "0099", text);
        tvx::print_line(tvx::msgn("0100", py::make_tuple(py::int_(c), text)));
        tvx::print_line(tvx::msgn("0101", py::make_tuple(py::int_(c), in_vars)));
        put(record, "0102", py::str(",").attr("join")(in_vars));

        if (tvx::py_compare(py::int_(py::len(in_vars)), self.attr("iter_num"), Py_EQ)) {
            stop(6, record, records, c, in_vars);
            break;
        }
        if (py::len(outside(X, in_vars)) == 0) {
            stop(7, record, records, c, in_vars);
            break;
        }
        const long long size = static_cast<long long>(py::len(in_vars));
        py::object going_on = tvx::msgn(tvx::counted("0107", size).c_str(), py::make_tuple(py::int_(c), py::int_(size)));
        tvx::print_line(going_on);
        put(record, "Description of the round", going_on);
        records.append(record);
    }
    return final_results(self, in_vars, current_perf, records, workers);
}

}  // namespace

// The candidate fits run in workers of their own; the caller's fits (the fixed set, the final
// model) run with one numeric-library thread too, and the caller's settings come back afterwards.
py::tuple fit(py::object self) {
    tvx::PooledCall pooled;  // a daemon thread's fit stops at its next move as the interpreter exits
    return tvx::with_one_library_thread([&] { return run_fit(self); });
}

}  // namespace pool
