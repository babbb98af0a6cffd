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
    // A label names a category by its text: two values of one text (5 and "5", 1.0 and "1.0",
    // True and "True", as a spreadsheet column mixes them) would make two bins of one label.
    py::dict value_of_text;
    for (py::handle value : distinct) {
        py::str text(value);
        if (value_of_text.contains(text))
            raise(PyExc_ValueError, msgn("category_values_share_text",
                                         py::make_tuple(variable, py::repr(value_of_text[text]), py::repr(value),
                                                        py::repr(text))));
        value_of_text[text] = value;
        if (py_contains(text, separator))
            raise(PyExc_ValueError, msgn("1615", py::make_tuple(variable, py::repr(value))));
        py::object stripped = text.attr("strip")();
        if (stripped.equal(wild_text))
            raise(PyExc_ValueError, msgn("1616", py::make_tuple(variable, py::repr(value), wild_text)));
        // The lookup of a value's bin strips the value but not the label's members.
        if (!stripped.equal(text)) raise(PyExc_ValueError, msgn("1618", py::make_tuple(variable, py::repr(value))));
    }
}

}  // namespace tvx
