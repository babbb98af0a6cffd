#include "category_values.hpp"

#include "pyhelpers.hpp"

namespace tvx {

void check_category_values(py::handle values, py::handle variable, py::handle wild) {
    // The label grammar has no escape and stored labels keep their form, so such a value can only
    // be refused: written into a label it would read back as other categories and its rows would
    // silently land in the missing or wildcard bin.
    py::object series = module_attr("pandas", "Series")(values);
    py::object distinct = series.attr("dropna")().attr("unique")();
    py::str wild_text(wild);
    py::str separator(",");
    for (py::handle value : distinct) {
        py::str text(value);
        if (py_contains(text, separator))
            raise(PyExc_ValueError, msgn("1615", py::make_tuple(variable, py::repr(value))));
        if (py::object(text.attr("strip")()).equal(wild_text))
            raise(PyExc_ValueError, msgn("1616", py::make_tuple(variable, py::repr(value), wild_text)));
    }
}

}  // namespace tvx
