// What the scorers share about the caller's card between calls: the lock under which they read a
// points table or write widened labels into it, and each table as last read (its labels parsed
// once), checked against the table's current cells on every use.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/cut_codes.hpp"
#include "kernels/special_values.hpp"

namespace tvx::scorecard::scoring {

namespace py = pybind11;

// Held while a scorer reads a points table of the card or writes widened labels into it, so that a
// call sees a table that no other call is writing, and a widening starts from the bounds earlier
// widenings left. One lock for every card; a thread may take it again while it holds it. It is
// waited for with the GIL released.
class CardLock {
public:
    CardLock();
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;
};

// One points table as read at some moment: its "Bins" cells (and the members of its combine bins)
// and its "Points" cells, and what the lookups need, made from them once. Valid while the table
// holds the same cells (same objects, same members, same points), which `prepared_table` checks on
// every call.
struct PreparedTable {
    // ---- what it was read from
    py::object columns;                          // the table's column index object
    py::object bins_title, points_title;
    Py_ssize_t bins_loc = -1, points_loc = -1;
    std::vector<py::object> cells;               // the "Bins" cells
    std::vector<std::vector<py::object>> members;  // per cell: its members when it is a list
    char points_kind = 0;                        // numpy kind of the "Points" array ('O': objects)
    std::size_t points_itemsize = 0;
    std::string points_bytes;                    // the "Points" values, item after item
    std::vector<py::object> point_objects;       // the "Points" cells as the table gives them one by one
    // ---- what the lookups read
    py::list cell_list;                          // the cells as a list (for the category lookup)
    std::vector<double> points_float;            // float(cell) of every "Points" cell
    bool points_float_ok = false;
    std::unordered_map<std::string, Py_ssize_t> first_row_of_text;  // label text -> first row holding it
    bool categorical = false;
    bool numeric_ready = false;                  // plain labels: groups and non-overlapping ascending intervals
    kernels::SpecMatcher groups;
    std::vector<Py_ssize_t> group_row;           // group (in list order) -> its row
    std::vector<kernels::IntervalBin> intervals; // ascending by first bound; code = row
    py::dict text_rows, int_rows;                // category values already looked up -> row
    Py_ssize_t none_row = -2;                    // the row of None once looked up (-2: not yet)
};

// The table as prepared for the scorers, checked against its current cells (parsed again when they
// changed), or null when it offers no such lookup (not a pandas table of plain numpy columns, a
// title missing or repeated, ...): the caller then takes the scorers' general path. Call it holding
// CardLock.
std::shared_ptr<PreparedTable> prepared_table(py::handle table, py::handle bins_title, py::handle points_title);

// The row of the bin that holds one value, or -1 when only the general path can tell (the value
// widens a bound, lies in no bin, or is of a kind the lookup leaves to the cut).
Py_ssize_t numeric_row(const PreparedTable& t, py::handle value);
// The same for a categorical variable; `cate_to_cate_bin` is the package's own category lookup.
Py_ssize_t categorical_row(PreparedTable& t, py::handle value, py::handle cate_to_cate_bin);

// A value as the cut reads it: a number, a missing value, or anything else (left to the cut).
enum class ValueKind { Number, Missing, Other };
ValueKind number_of(PyObject* value, double& number);

// Rows of a small column straight from the prepared table, when every value finds its bin (the
// column's values as the table holds them: a numpy array). False when any value needs the general
// path; `rows` then holds nothing useful.
bool numeric_rows(const PreparedTable& t, py::handle values, std::vector<Py_ssize_t>& rows);

// The values of column `loc` of a pandas table as it stores them (a numpy array or an extension
// array), without a series made around them.
py::object column_values(py::handle table, Py_ssize_t loc);

}  // namespace tvx::scorecard::scoring
