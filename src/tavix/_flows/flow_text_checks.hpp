// Texts of the loaded data sets that end up in workbooks (data-set names as sheet titles, column
// titles, category and group values as cells) and the data-set names the flows keep for
// themselves, checked before a flow saves the data sets.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

namespace tvx::flow {

namespace py = pybind11;

// Appends to `faults` a message for each data set of the nest `datas` (data use -> data-set
// name -> table) that the flows' workbooks could not hold or that a flow reserves: a data-set
// name holding a control character or taken by the reject flow's synthesized data set, and a
// column title, a categorical variable's value (`order_cate_vars`, `unorder_cate_vars`) or a
// `y_stat_group_cols` value holding a character a workbook cell cannot hold. The synthesized data
// set that a reject flow put into the flow's own nest earlier is passed over.
void workbook_text_faults(py::handle self, py::handle datas, py::handle folders, std::vector<py::object>& faults);

// Appends to `faults` a message for each set of data-set names of `datas` that differ only in the
// Unicode form of their letters ("café" with one accented letter or with a letter and a combining
// accent): they look alike in every message and sheet, in one folder or in two.
void look_alike_name_faults(py::handle datas, py::handle folders, std::vector<py::object>& faults);

}  // namespace tvx::flow
