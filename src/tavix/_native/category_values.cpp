#include "category_values.hpp"

#include <string>
#include <string_view>

#include "pyhelpers.hpp"

namespace tvx {

namespace {

constexpr const char* kShareText = "category_values_share_text";

// The fault of `key` in `faults`, made (at the end) when the rule is first broken.
CategoryFault& fault_of(std::vector<CategoryFault>& faults, const char* key) {
    for (auto& f : faults)
        if (std::string_view(f.key) == key) return f;
    faults.push_back(CategoryFault{key, {}});
    return faults.back();
}

}  // namespace

std::vector<CategoryFault> category_value_faults(py::handle values, py::handle wild, std::size_t per_rule,
                                                 bool first_only) {
    // The label grammar has no escape and stored labels keep their form, so such a value can only
    // be refused: written into a label it would read back as other categories and its rows would
    // silently land in the missing or wildcard bin.
    py::object series = module_attr("pandas", "Series")(values);
    py::object distinct = series.attr("dropna")().attr("unique")();
    py::str wild_text(wild);
    py::str separator(",");
    std::vector<CategoryFault> faults;
    auto add = [&](const char* key, py::handle value) {
        CategoryFault& f = fault_of(faults, key);
        if (f.values.size() < per_rule) f.values.push_back(py::reinterpret_borrow<py::object>(value));
    };
    // A label names a category by its text: two values of one text (5 and "5", 1.0 and "1.0",
    // True and "True", as a spreadsheet column mixes them) would make two bins of one label.
    py::dict value_of_text;
    for (py::handle value : distinct) {
        py::str text(value);
        if (value_of_text.contains(text)) {
            CategoryFault& f = fault_of(faults, kShareText);
            if (f.values.empty()) f.values = {py::object(value_of_text[text]), py::reinterpret_borrow<py::object>(value)};
        } else {
            value_of_text[text] = value;
        }
        if (py_contains(text, separator)) add("1615", value);
        py::object stripped = text.attr("strip")();
        if (stripped.equal(wild_text))
            add("1616", value);
        else if (!stripped.equal(text))  // the lookup of a value's bin strips the value but not the label's members
            add("1618", value);
        if (first_only && !faults.empty()) break;
    }
    return faults;
}

py::object category_fault_message(const CategoryFault& fault, py::handle variable, py::handle wild) {
    if (std::string_view(fault.key) == kShareText) {
        const py::object& first = fault.values[0];
        return msgn(kShareText, py::make_tuple(variable, py::repr(first), py::repr(fault.values[1]),
                                               py::repr(py::str(first))));
    }
    py::list shown;
    for (const auto& v : fault.values) shown.append(py::repr(v));
    py::str values = py::str(", ").attr("join")(shown);
    const std::string key = fault.values.size() == 1 ? std::string(fault.key) : std::string(fault.key) + "_many";
    if (std::string_view(fault.key) == "1616") return msgn(key.c_str(), py::make_tuple(variable, values, py::str(wild)));
    return msgn(key.c_str(), py::make_tuple(variable, values));
}

void check_category_values(py::handle values, py::handle variable, py::handle wild) {
    std::vector<CategoryFault> faults = category_value_faults(values, wild, 1, true);
    if (!faults.empty()) raise(PyExc_ValueError, category_fault_message(faults.front(), variable, wild));
}

}  // namespace tvx
