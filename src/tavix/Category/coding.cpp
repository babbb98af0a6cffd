// cate_to_num: sorted values, an order list, or event-rate order give the codes; the wildcard gets
// a code of its own or shares one chosen by letter. Tool helpers are looked up on the module at
// call time, so replacing them there takes effect.
#include "coding.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "category_values.hpp"
#include "decimal_values.hpp"
#include "distinct.hpp"
#include "kernels/cut_number.hpp"
#include "pyhelpers.hpp"

namespace tvx::category {

namespace {

py::object category_module() { return py::module_::import("tavix.Category"); }

py::object pandas() { return py::module_::import("pandas"); }

// Puts the wildcard in place of every value of `values` that lies in `cats`. Non-object series
// become object first so that a text can stand among numbers (our own copy, never the caller's).
py::object put_wild(py::object series, py::handle cats, py::handle wild) {
    if (!py::object(series.attr("dtype")).equal(py::str("object"))) series = series.attr("astype")(py::str("object"));
    py::object mask = series.attr("isin")(cats);
    series.attr("loc").attr("__setitem__")(mask, wild);
    return series;
}

py::object arange_codes(py::ssize_t n) {
    return module_attr("numpy", "arange")(1, n + 1);
}

// A number (int, float or numpy number, not a bool) that a text of the data may spell.
bool plain_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    const int numpy_number = PyObject_IsInstance(value.ptr(), module_attr("numpy", "number").ptr());
    if (numpy_number < 0) throw py::error_already_set();
    return numpy_number == 1;
}

// The number a text spells ("01" -> 1.0), when every distinct value is such a text; a data file
// gives codes of a categorical variable as text, and they keep the order of their numbers.
py::object numbers_of_texts(py::handle uniq) {
    py::list numbers;
    for (py::handle v : uniq) {
        if (!PyUnicode_Check(v.ptr())) return py::none();
        PyObject* number = PyFloat_FromString(v.ptr());
        if (!number) {
            PyErr_Clear();
            return py::none();
        }
        py::object kept = py::reinterpret_steal<py::object>(number);
        if (!std::isfinite(py::float_(kept).cast<double>())) return py::none();
        numbers.append(kept);
    }
    return std::move(numbers);
}

// Ordered, no order list: distinct values sorted by value; codes 1..n in that order. Texts that
// all spell numbers sort by their numbers (then by text, so "01" before "1"), as the numbers
// themselves would.
py::object sorted_encoder(py::object tmp, py::object letter_asc) {
    py::object distinct = tmp.attr("drop_duplicates")();
    py::object numbers = numbers_of_texts(distinct);
    py::object uniq;
    if (numbers.is_none() || py::len(numbers) == 0) {
        uniq = distinct.attr("sort_values")(py::arg("ascending") = letter_asc);
    } else {
        py::object pd = pandas();
        py::dict columns;
        columns["number"] = numbers;
        columns["text"] = distinct.attr("to_numpy")();
        py::object table = pd.attr("DataFrame")(columns);
        py::object order = table.attr("sort_values")(py::list(py::make_tuple("number", "text")),
                                                     py::arg("ascending") = letter_asc);
        uniq = order["text"];
    }
    py::ssize_t n = py::len(uniq);
    return pandas().attr("Series")(arange_codes(n), py::arg("index") = uniq.attr("to_numpy")());
}

// The texts among `present` that spell a finite number, by that number (the bin labels' grammar).
std::unordered_map<double, std::vector<py::object>> texts_by_number(py::handle present) {
    std::unordered_map<double, std::vector<py::object>> out;
    for (py::handle v : present) {
        if (!PyUnicode_Check(v.ptr())) continue;
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &len);
        if (!s) throw py::error_already_set();
        double x;
        if (!tvx::kernels::read_number(std::string_view(s, static_cast<std::size_t>(len)), x) || !std::isfinite(x))
            continue;
        out[x == 0.0 ? 0.0 : x].push_back(py::reinterpret_borrow<py::object>(v));
    }
    return out;
}

struct OrderCoding {
    py::object encoder;  // listed category -> code
    py::dict aliases;    // a text of the data -> the listed number it stands for
};

// Ordered with an order list: the entry of a category is set to its place + 1, so a category
// listed twice keeps its first place and the code of its last listing. A listed number that the
// data hold only as text (a data file gives categorical codes as text: 1 listed, "1" read) names
// its text "1"; failing that, the one text of the data spelling that number ("1.0", as a float
// column is written) stands for it, so a file gives the codes of its frame. Two texts spelling one
// number ("01" and "1") are two categories, and neither is taken for the number.
OrderCoding order_list_encoder(py::object order_list, py::object tmp) {
    OrderCoding out;
    py::object present = py::none();
    std::unordered_map<double, std::vector<py::object>> spelled;
    py::dict codes;
    long place = 0;
    for (py::handle listed : order_list) {
        py::object cat = py::reinterpret_borrow<py::object>(listed);
        if (plain_number(cat)) {
            if (present.is_none()) {
                present = py::set(tmp.attr("unique")());
                spelled = texts_by_number(present);
            }
            py::str text(cat);
            if (!py_truthy(present.attr("__contains__")(cat))) {
                if (py_truthy(present.attr("__contains__")(text))) {
                    cat = text;
                } else {
                    const double x = py::float_(cat).cast<double>();
                    auto it = spelled.find(x == 0.0 ? 0.0 : x);
                    if (it != spelled.end() && it->second.size() == 1 && !out.aliases.contains(it->second[0]))
                        out.aliases[it->second[0]] = cat;
                }
            }
        }
        codes[cat] = py::int_(++place);
    }
    py::list keys(codes.attr("keys")());
    py::list values(codes.attr("values")());
    py::object pd = pandas();
    out.encoder = pd.attr("Series")(values, py::arg("index") = pd.attr("Index")(keys), py::arg("dtype") = py::str("int64"));
    return out;
}

// The series with every value named in `aliases` replaced by what it stands for (a new series).
py::object recoded(py::object series, const py::dict& aliases) {
    DistinctValues d = distinct_values(series);
    std::vector<py::object> mapped;
    mapped.reserve(d.values.size());
    for (const py::object& value : d.values) {
        PyObject* hit = PyUnicode_Check(value.ptr()) ? PyDict_GetItemWithError(aliases.ptr(), value.ptr()) : nullptr;
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        mapped.push_back(hit ? py::reinterpret_borrow<py::object>(hit) : value);
    }
    return pandas().attr("Series")(take_objects(mapped, d.row_codes, py::none()), py::arg("index") = series.attr("index"),
                                   py::arg("name") = series.attr("name"), py::arg("dtype") = py::str("object"));
}

// Refuses an order list that names none of the training values: every value would become the
// wildcard, and the variable would tell only missing from present.
void refuse_unmatched_order_list(py::handle tmp, py::handle known, py::handle variable, py::handle order_list) {
    if (py::len(tmp) == 0 || py_truthy(known.attr("any")())) return;
    py::list shown;
    for (py::handle v : py::object(tmp.attr("unique")())) {
        if (shown.size() == 5) break;
        shown.append(py::repr(v));
    }
    raise(PyExc_ValueError, msgn("order_list_names_no_value",
                                 py::make_tuple(variable, py::str(", ").attr("join")(shown), py::repr(order_list))));
}

// The encoder of an order list; `column` and `tmp` (its rows in no special-value group) take the
// listed numbers in place of the texts that stand for them. Refuses a list naming no value of tmp.
py::object listed_codes(py::object order_list, py::object& column, py::object& tmp) {
    OrderCoding coding = order_list_encoder(order_list, tmp);
    if (py::len(coding.aliases) > 0) {
        column = recoded(column, coding.aliases);
        tmp = recoded(tmp, coding.aliases);
    }
    refuse_unmatched_order_list(tmp, tmp.attr("isin")(coding.encoder.attr("index")), column.attr("name"), order_list);
    return coding.encoder;
}

}  // namespace

py::object with_listed_numbers(py::object values, py::object order_list) {
    OrderCoding coding = order_list_encoder(order_list, values);
    return py::len(coding.aliases) > 0 ? recoded(values, coding.aliases) : values;
}

void check_order_list(py::object dat, py::object order_list, py::object spec_value) {
    py::object M = category_module();
    py::object column = M.attr("to_series")(dat, "__dat");
    py::object tmp = M.attr("_spec_del")(column, M.attr("_spec_None")(column, spec_value));
    listed_codes(order_list, column, tmp);
}

py::object map_by_encoder(py::object column, py::object encoder) {
    py::dict lookup;
    py::list keys = encoder.attr("index").attr("tolist")();
    py::list codes = encoder.attr("tolist")();
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!lookup.contains(keys[i])) lookup[keys[i]] = codes[i];
    DistinctValues d = distinct_values(column);
    std::vector<py::object> mapped;
    mapped.reserve(d.values.size());
    for (const py::object& value : d.values) {
        PyObject* hit = PyDict_GetItemWithError(lookup.ptr(), value.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        mapped.push_back(hit ? py::reinterpret_borrow<py::object>(hit) : value);
    }
    py::object pd = pandas();
    if (d.row_codes.empty()) return column.attr("copy")();  // an empty column keeps its type
    // The result type is inferred over the distinct results (the same kinds as over the rows),
    // then the rows take their values by position.
    std::vector<std::int64_t> places(mapped.size());
    for (std::size_t i = 0; i < places.size(); ++i) places[i] = static_cast<std::int64_t>(i);
    py::object per_value = pd.attr("Series")(take_objects(mapped, places, py::none()), py::arg("dtype") = py::str("object"))
                               .attr("infer_objects")();
    py::array_t<std::int64_t> row_places(static_cast<py::ssize_t>(d.row_codes.size()));
    std::copy(d.row_codes.begin(), d.row_codes.end(), row_places.mutable_data());
    py::object coded = per_value.attr("take")(row_places);
    coded.attr("index") = column.attr("index");
    coded.attr("name") = column.attr("name");
    return coded;
}

py::tuple cate_to_num(py::object dat, py::object is_order, py::object spec_value, py::object wild,
                      py::object no_wild_treat, py::object order_list, py::object letter_asc, py::object y,
                      py::object y_label, py::object weight, py::object unorder_combine_thv, py::object prob_asc) {
    py::object M = category_module();
    y = target_or_weight_numbers(y);
    weight = target_or_weight_numbers(weight);
    py::object column = py::none();
    py::object spec = spec_value;
    try {
        column = M.attr("to_series")(dat, "__dat");
        check_category_values(column, column.attr("name"), wild);
        spec = M.attr("_spec_None")(column, spec_value);
        // Non-special rows. Target and weights follow them by row label; with repeated labels a
        // label no longer names one row, so the rows are then taken by position.
        py::object tmp;
        py::object positions = py::none();
        if (py::bool_(column.attr("index").attr("is_unique"))) {
            tmp = M.attr("_spec_del")(column, spec);
        } else {
            py::object by_place = column.attr("reset_index")(py::arg("drop") = true);
            positions = M.attr("_spec_del")(by_place, spec).attr("index").attr("to_numpy")();
            tmp = column.attr("iloc")[positions];
        }
        auto restrict_rows = [&](py::object s) -> py::object {
            return positions.is_none() ? s.attr("loc")[tmp.attr("index")] : s.attr("iloc")[positions];
        };
        py::object encoder;
        if (py::bool_(is_order)) {
            if (order_list.is_none()) {
                encoder = sorted_encoder(tmp, letter_asc);
            } else {
                encoder = listed_codes(order_list, column, tmp);
            }
            py::object known = tmp.attr("isin")(encoder.attr("index"));
            py::object unnamed = tmp[known.attr("__invert__")()];
            if (py::len(unnamed) > 0) column = put_wild(column, unnamed.attr("unique")(), wild);
        } else {
            py::object index = column.attr("index");
            py::object ys = M.attr("to_series")(y, "__y", index);
            py::object ws = M.attr("to_series")(weight, "__w", index);
            py::object tmp_w = restrict_rows(ws);
            py::object tmp_y = restrict_rows(ys);
            py::object distr = M.attr("value_counts_weight")(tmp, weight.is_none() ? py::object(py::none()) : tmp_w)
                                   .attr("__getitem__")(1);
            if (!unorder_combine_thv.is_none()) {
                py::object small = distr.attr("index")[distr.attr("__lt__")(unorder_combine_thv)];
                if (py::len(small) > 0) {
                    column = put_wild(column, small, wild);
                    tmp = put_wild(tmp.attr("copy")(), small, wild);
                }
            }
            py::object table = M.attr("value_counts_weight_y")(tmp, py::arg("y") = tmp_y,
                                                               py::arg("y_label") = y_label,
                                                               py::arg("weight") = tmp_w);
            py::object rates = table[msg("Event rate")].attr("sort_values")(
                py::arg("ascending") = prob_asc);
            encoder = pandas().attr("Series")(arange_codes(py::len(rates)), py::arg("index") = rates.attr("index"));
        }
        // wildcard code, unless the wildcard is already a key
        if (!encoder.attr("index").contains(wild)) {
            const auto n = static_cast<long long>(py::len(encoder));
            py::object to_value = py::none();
            py::object iloc = encoder.attr("iloc");
            if (no_wild_treat.equal(py::str("L"))) {
                to_value = encoder.attr("min")();
            } else if (no_wild_treat.equal(py::str("H"))) {
                to_value = encoder.attr("max")();
            } else if (no_wild_treat.equal(py::str("m")) && n % 2 == 0) {
                to_value = iloc[py::int_(static_cast<long long>(n * 0.5) - 1)];
            } else if (no_wild_treat.equal(py::str("M")) || no_wild_treat.equal(py::str("m"))) {
                to_value = iloc[py::int_(static_cast<long long>(n * 0.5))];
            }
            if (!to_value.is_none()) encoder.attr("loc").attr("__setitem__")(wild, to_value);
        }
        py::object coded = map_by_encoder(column, encoder);
        return py::make_tuple(coded, encoder);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            py::object source = column.is_none() ? dat : column;
            py::object distr = M.attr("value_counts_weight")(source).attr("__getitem__")(1);
            py::object name = py::getattr(source, "name", py::none());
            add_note(e, msgn("1179", py::make_tuple(name, py::str(distr), is_order, py::str(spec), wild)));
        }
        throw;
    }
}

}  // namespace tvx::category
