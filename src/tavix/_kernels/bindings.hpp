// One binder per area, each in its own file beside module.cpp.
#pragma once
#include <pybind11/pybind11.h>

void bind_special_values(pybind11::module_& m);  // special_values.cpp
void bind_categories(pybind11::module_& m);      // categories.cpp
void bind_distribution(pybind11::module_& m);    // distribution.cpp
void bind_csv_layout(pybind11::module_& m);    // csv_layout.cpp
void bind_text_objects(pybind11::module_& m);  // text_objects.cpp
