// The driver side of the reject-inference flow CardRej: construction, data loading, the data
// accessor, the synthesis of the reject records, the reject-inference loop, the dump and its
// reloading, and the plain bin-statistics workbook. Everything works on the flow object's
// __dict__ through attribute lookup, so subclasses and test doubles take effect.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tvx::refusal {

namespace py = pybind11;

// Remembers the RefusalFlow module object (called once, at load).
void set_module(py::module_& m);
// A global of the RefusalFlow module (constants and imported names), read at call time.
py::object module_global(const char* name);

// work_space + "/" + str(step) + suffix: the path of a file of the reject flow.
py::object rej_path(py::object self, const char* suffix);

// The entries of a bin-statistics map whose variable is a column of X, in the map's order.
py::dict entries_for_columns(py::handle stat_map, py::handle X);

// CardRej.__init__(init_clf, init_optbins_stat_train, datas=None, inst_file=None, encoding="utf-8",
// **cover_inst).
void rej_init(py::object self, py::object init_clf, py::object init_optbins_stat_train, py::object datas,
              py::object inst_file, py::object encoding, py::kwargs cover_inst);
// CardRej.do_load_datas(): the flow's own nest from the data folders, saved as rej_datas.pkl.
void do_load_datas(py::object self);

// CardRej._get_Xyw: the modelling flow's accessor, with target and weights as the table holds them.
py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols,
                  py::object ex_cols, py::object var_type, py::object is_woe);

// CardRej._syn_reject_train(): rebuilds datas["rejData"]["__synData"].
void syn_reject_train(py::object self);

// CardRej.start(): the reject-inference loop, then the scorecard, report and dump.
void rej_start(py::object self);

// CardRej.do_dump(), CardRej.load(), CardRej.write_bins_stat(path, bins_stat).
void do_dump(py::object self);
void rej_load(py::object self);
void write_bins_stat(py::object self, py::object path, py::object bins_stat);

}  // namespace tvx::refusal
