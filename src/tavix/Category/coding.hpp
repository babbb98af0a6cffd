// Coding one categorical variable to integer codes with a wildcard for unseen categories.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::category {

namespace py = pybind11;

// cate_to_num: (coded series, category encoder). Works on a new series made by Tool.to_series,
// never on the caller's data; failures carry note "1179".
py::tuple cate_to_num(py::object dat, py::object is_order, py::object spec_value, py::object wild,
                      py::object no_wild_treat, py::object order_list, py::object letter_asc, py::object y,
                      py::object y_label, py::object weight, py::object unorder_combine_thv, py::object prob_asc);

// The series `values` with each text that stands for a listed number, as cate_to_num reads an
// order list, replaced by that number (a new series); `values` itself when none does.
py::object with_listed_numbers(py::object values, py::object order_list);

// Refuses (ValueError) an order list that names none of the column's values outside its
// special-value groups, as cate_to_num would; the flow checks its training data with it.
void check_order_list(py::object dat, py::object order_list, py::object spec_value);

// The column with every value that is a key of the encoder replaced by its code, other values
// unchanged; one encoder lookup per distinct value.
py::object map_by_encoder(py::object column, py::object encoder);

}  // namespace tvx::category
