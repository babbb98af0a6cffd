// Numbers read as the decimals they stand for, once, at the entry of every cutting, binning,
// statistics, WOE, suggestion and scoring function:
// - columns stored in single or half precision (float32/float16 arrays, pandas Float32): the
//   binning rounds values to decimals and the cut compares them with those decimals, so 0.7 must
//   be the double 0.7 on both sides whatever the storage;
// - columns of decimal.Decimal numbers (what read_sql gives for a NUMERIC column, and
//   read_parquet for a decimal column) and pandas' Arrow decimal columns: each Decimal as the
//   double nearest to it, as Python's float() reads it, so they bin, count and score as the same
//   numbers stored as float64.
// The target and the weights handed to those functions are read the same way (Decimals alone:
// a float32 weight is the number it stores, not a decimal any cut compares with).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tvx {

namespace py = pybind11;

// Whether the column named `name` (a table's column, or one variable's series) holds numbers, so
// that its Decimals are read as numbers. A categorical variable's Decimals are category codes,
// named by their own text ("<1.00>"), and stay as they are.
using NumberColumns = std::function<bool(py::handle name)>;

// Every column holds numbers: the Cutter's functions, which bin numbers only.
bool every_column(py::handle name);

// One variable's data: numbers unless the variable is categorical.
NumberColumns numbers_unless(bool categorical);

// No column: where the cut reads the Decimals of each numeric variable itself (bin statistics and
// WOE, which tell a categorical variable by its bins only when they come to it).
bool no_column(py::handle name);

// The columns that are not categorical variables: neither keys of `order_cate_vars` nor members
// of `unorder_cate_vars` (either may be none).
NumberColumns numbers_but_categories(py::handle order_cate_vars, py::handle unorder_cate_vars);

// `data` with every single- or half-precision column replaced by float64 values read through the
// value's shortest decimal text (missing -> NaN), and every Decimal column that `numbers` holds
// by float64 values (below): a series keeps its index and name, a table its index and column
// order, a dict its keys; any other column and any other object are left as they are. `data`
// itself when nothing is replaced; it is never changed.
py::object decimal_values(py::handle data, const NumberColumns& numbers = every_column);

// The Decimal columns alone, as decimal_values reads them: the flow's data tables, whose float32
// columns stay as stored. An Arrow decimal column, and an object column of Decimals and other
// numbers, becomes float64 (missing values, Decimal('NaN') among them, NaN); in an object column
// that holds other objects too (text), the Decimals become Python floats and the rest stays.
py::object decimal_numbers(py::handle data, const NumberColumns& numbers);

// A target or weights as the functions take them (none, one series or 1-d array, or a mapping of
// data-set name -> series or none) with their Decimals read as decimal_numbers reads a column of
// numbers, so that they count as the same numbers stored as float64 (Decimal('NaN') and None are
// then NaN, a missing target or weight as refused or counted today). A float64 series, and any
// other object, comes back as it is at the cost of a dtype test.
py::object target_or_weight_numbers(py::handle data);

}  // namespace tvx
