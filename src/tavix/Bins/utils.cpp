// The small utilities of Bins (is_cate_bins, repList, bins_stats_to_IV, __i_dats) and the label
// texts and row codes that the statistics and the WOE transformation share.
#include <optional>
#include <unordered_map>

#include "bins.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

// Forwards to tvx::none_replaced; cut_label_codes uses it to pick the native cut path when the
// named function of the module still has its own value.
bool none_replaced_in(const char* module, std::initializer_list<const char*> names) {
    return tvx::none_replaced(module, names);
}

py::object bins_attr(const char* name) { return loaded_module("tavix.Bins").attr(name); }

// True only for a real numpy dtype whose one-letter kind is among `kinds`. For example, float64
// (kind "f") passes "fiu", while a pandas extension dtype fails the isinstance test and gives
// false.
bool numpy_kind_of(py::handle dtype, const char* kinds) {
    if (!py::isinstance(dtype, loaded_module("numpy").attr("dtype"))) return false;
    const std::string kind = py::str(dtype.attr("kind"));
    return kind.size() == 1 && std::string(kinds).find(kind) != std::string::npos;
}

// Returns None when `values` has no dtype, when its kind cannot hold infinity, or when no entry is
// infinite; otherwise it returns the boolean mask. With `as_float32`, integers are checked too and
// the test runs on the float32 cast, so a finite float64 such as 1e300 counts as infinite.
py::object infinite_entries(py::handle values, bool as_float32) {
    if (!py::hasattr(values, "dtype")) return py::none();
    py::object np = loaded_module("numpy");
    py::object dtype = values.attr("dtype");
    if (numpy_kind_of(dtype, as_float32 ? "b" : "biu")) return py::none();
    // Numeric kinds are read as they are; any other kind goes through pandas.to_numeric with
    // coercion, so an unparsable entry becomes NaN and never counts as infinite.
    py::object numbers = numpy_kind_of(dtype, "fiu")
                             ? values.attr("to_numpy")()
                             : loaded_module("pandas").attr("to_numeric")(values, py::arg("errors") = "coerce")
                                   .attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    if (as_float32) numbers = numbers.attr("astype")("float32");
    py::object infinite = np.attr("isinf")(numbers);
    if (!py::bool_(infinite.attr("any")())) return py::none();
    return infinite;
}

namespace {

// label.strip().startswith("<"); a label that is not text fails as strip() does. A plain str is
// read here (its first character that str.strip() would keep), saving two method calls per label.
bool opens_category(py::handle text) {
    // An exact str is scanned for its first non-space character, so an empty or all-space label
    // gives false, as "".startswith("<") does. A str subclass takes the method-call path below.
    if (PyUnicode_CheckExact(text.ptr())) {
        const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
            if (!Py_UNICODE_ISSPACE(c)) return c == '<';
        }
        return false;
    }
    py::object stripped = text.attr("strip")();
    return tvx::py_truthy(stripped.attr("startswith")("<"));
}

}  // namespace

// Looks at each bin and, for a list bin, at each of its members. The first one opening with "<"
// gives True; otherwise the result is None rather than False, so callers test is_none().
py::object is_cate_bins(py::handle bins) {
    for (py::handle b : py::iter(bins)) {
        if (PyList_Check(b.ptr())) {
            for (py::handle member : b)
                if (opens_category(member)) return py::bool_(true);
        } else if (opens_category(b)) {
            return py::bool_(true);
        }
    }
    return py::none();
}

// Anything but a list is returned unchanged. A list is rendered as one text without its brackets,
// and the quotes around interval texts are dropped: ['[1, 2)'] prints as "['[1, 2)']", "'[" and
// ")'" are unquoted to give "[[1, 2)]", and slicing off the outer brackets leaves "[1, 2)".
py::object repList(py::handle x) {
    if (!PyList_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    py::object text = py::str(x);
    for (const char* open : {"[", "(", "{"}) text = text.attr("replace")(std::string("'") + open, open);
    for (const char* close : {"]", ")", "}"}) text = text.attr("replace")(std::string(close) + "'", close);
    return text[py::slice(1, -1, 1)];
}

// Takes the first row of each table's "IV" column and ranks the keys by it. NaN sorts last in both
// directions, and the index keeps the keys as objects so mixed key types are not converted.
py::object bins_stats_to_IV(py::handle bins_stats, py::handle asc) {
    py::list names, values;
    py::str iv("IV");
    for (py::handle item : bins_stats.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        names.append(pair[0]);
        values.append(pair[1][iv].attr("iloc")[py::int_(0)]);
    }
    py::object pd = loaded_module("pandas");
    py::object index = pd.attr("Index")(names, py::arg("dtype") = "object");
    py::object ranking = pd.attr("Series")(values, py::arg("index") = index, py::arg("dtype") = "float64");
    return ranking.attr("sort_values")(py::arg("ascending") = tvx::py_truthy(asc), py::arg("na_position") = "last");
}

// A dict gives a dict of the same keys, each value indexed by `i`; anything else is indexed
// directly.
py::object i_dats(py::handle dats, py::handle i) {
    if (PyDict_Check(dats.ptr())) {
        py::dict out;
        for (py::handle name : dats) out[name] = dats[name][i];
        return std::move(out);
    }
    return dats[i];
}

// Label texts are the keys that match table rows to data labels. An exact str is returned as the
// same object, None becomes "None", and anything else goes through str().
py::str label_text(py::handle bin) {
    if (bin.is_none()) return py::str("None");
    if (PyUnicode_CheckExact(bin.ptr())) return py::reinterpret_borrow<py::str>(bin);
    return py::str(bin);
}

// Only list bins are copied (shallowly), so an in-place change to the copy does not reach the
// caller's bin statistics; other bins are shared.
py::object copy_bin(py::handle bin) {
    if (!PyList_Check(bin.ptr())) return py::reinterpret_borrow<py::object>(bin);
    // py::list(obj) would hand back the same list: take a real copy.
    PyObject* copy = PySequence_List(bin.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

namespace {

// Code of a label text, adding it on first sight.
std::int32_t code_of_text(LabelCodes& out, py::dict& by_text, const py::str& text, py::handle bin) {
    // Codes are dense, starting at 0 in order of first sight, and out.texts[c] and out.bins[c]
    // belong to code c. Two different bin objects with the same text share one code, and the first
    // bin seen is the one kept.
    if (by_text.contains(text)) return by_text[text].cast<std::int32_t>();
    std::int32_t code = static_cast<std::int32_t>(out.texts.size());
    by_text[text] = code;
    out.texts.push_back(text);
    out.bins.push_back(py::reinterpret_borrow<py::object>(bin));
    return code;
}

// Labels held in pandas' own string array (text labels under pandas 3): factorized by pandas in
// order of first appearance, so only the distinct labels become Python texts. Unset when the
// labels are held otherwise.
std::optional<LabelCodes> codes_from_text_array(py::handle labels) {
    py::object pd = loaded_module("pandas");
    if (!py::isinstance(labels, pd.attr("Series")) || !py::isinstance(labels.attr("dtype"), pd.attr("StringDtype")))
        return std::nullopt;
    // use_na_sentinel=false gives missing labels an id of their own instead of -1, so every id
    // indexes `uniques`.
    py::tuple fact = pd.attr("factorize")(labels, py::arg("use_na_sentinel") = false);
    auto ids = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
    if (!ids) throw py::error_already_set();
    py::list uniques = fact[1].attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object")).attr("tolist")();
    LabelCodes out;
    py::dict by_text;
    std::vector<std::int32_t> code_of_id;
    // Uniques whose texts coincide fold into one code here, so code_of_id can map several ids to
    // the same code.
    for (py::handle u : uniques) code_of_id.push_back(code_of_text(out, by_text, label_text(u), u));
    const std::size_t n = static_cast<std::size_t>(ids.size());
    const std::int64_t* id = ids.data();
    out.codes.resize(n);
    {
        // The loop touches only C++ buffers, so it runs without the GIL.
        tvx::GilReleased nogil;
        for (std::size_t i = 0; i < n; ++i) out.codes[i] = code_of_id[static_cast<std::size_t>(id[i])];
    }
    return out;
}

}  // namespace

LabelCodes codes_from_labels(py::handle labels) {
    if (auto coded = codes_from_text_array(labels)) return std::move(*coded);
    py::object np = loaded_module("numpy");
    py::object builtins_object = py::module_::import("builtins").attr("object");
    py::object values = py::hasattr(labels, "to_numpy") ? labels.attr("to_numpy")(py::arg("dtype") = builtins_object)
                                                         : np.attr("asarray")(labels, py::arg("dtype") = builtins_object);
    // Made contiguous so the object cells can be read as a flat array of PyObject pointers;
    // `values` keeps every cell alive while the pointers are used as cache keys.
    values = np.attr("ascontiguousarray")(values);
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const std::size_t n = static_cast<std::size_t>(arr.size());
    PyObject* const* cells = static_cast<PyObject* const*>(arr.data());
    LabelCodes out;
    out.codes.resize(n);
    py::dict by_text;
    // The cut hands out one object per bin, so a pointer cache meets each label text once.
    std::unordered_map<PyObject*, std::int32_t> by_object;
    PyObject* last = nullptr;
    std::int32_t last_code = -1;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* cell = cells[i];
        // Runs of the same object, as in data sorted by bin, skip the map lookup and reuse the
        // previous code.
        if (cell != last) {
            auto it = by_object.find(cell);
            if (it == by_object.end()) {
                py::handle h(cell);
                last_code = code_of_text(out, by_text, label_text(h), h);
                by_object.emplace(cell, last_code);
            } else {
                last_code = it->second;
            }
            last = cell;
        }
        out.codes[i] = last_code;
    }
    return out;
}

// A negative position means no bin and is labelled "None". For example, bins ["a","b"] with
// positions [1,-1,1,0] use slots 1,2,1,0 and give codes 0,1,0,2 with texts "b","None","a".
LabelCodes codes_from_positions(const py::array_t<std::int64_t>& positions, const py::list& bins) {
    const std::size_t n = static_cast<std::size_t>(positions.size());
    const std::int64_t* pos = positions.data();
    const std::size_t n_bins = bins.size();
    // One code per position (the last slot stands for "no bin"), found on first sight.
    std::vector<std::int32_t> by_position(n_bins + 1, -1);
    LabelCodes out;
    out.codes.resize(n);
    py::dict by_text;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t slot = pos[i] < 0 ? n_bins : static_cast<std::size_t>(pos[i]);
        std::int32_t& code = by_position[slot];
        if (code < 0) {
            py::object bin = slot == n_bins ? py::object(py::none()) : py::object(bins[slot]);
            code = code_of_text(out, by_text, label_text(bin), bin);
        }
        out.codes[i] = code;
    }
    return out;
}

namespace {

// Label codes from the cut's codes: renumbered in order of first appearance, one code per label
// text, exactly as codes_from_labels numbers the labels the cut would have made.
LabelCodes codes_from_cut(py::handle ids_obj, py::handle bins_obj) {
    auto ids = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(ids_obj);
    if (!ids) throw py::error_already_set();
    py::list bin_of_id = py::reinterpret_borrow<py::list>(bins_obj);
    const std::size_t n = static_cast<std::size_t>(ids.size());
    const std::size_t n_ids = bin_of_id.size();
    const std::int32_t* id = ids.data();
    std::vector<std::int32_t> first_seen;
    {
        std::vector<std::uint8_t> seen(n_ids, 0);
        tvx::GilReleased nogil;
        // The first pass stops once every id has been seen or at the first id out of range. Only
        // the ids that occur get a code, numbered in the order they first appear.
        for (std::size_t i = 0; i < n && first_seen.size() < n_ids; ++i) {
            const auto k = static_cast<std::size_t>(id[i]);
            // A negative id cast to size_t becomes huge, so the same test catches it.
            if (k >= n_ids) break;  // reported below, with the GIL
            if (!seen[k]) {
                seen[k] = 1;
                first_seen.push_back(id[i]);
            }
        }
    }
    LabelCodes out;
    py::dict by_text;
    // Ids never seen keep -1. The second pass treats them like out-of-range ids, and the error is
    // raised only after the GIL is held again.
    std::vector<std::int32_t> code_of_id(n_ids, -1);
    for (std::int32_t k : first_seen) {
        py::handle bin = bin_of_id[static_cast<std::size_t>(k)];
        code_of_id[static_cast<std::size_t>(k)] = code_of_text(out, by_text, label_text(bin), bin);
    }
    out.codes.resize(n);
    bool bad = false;
    {
        tvx::GilReleased nogil;
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(id[i]);
            if (k >= n_ids || code_of_id[k] < 0) {
                bad = true;
                break;
            }
            out.codes[i] = code_of_id[k];
        }
    }
    if (bad) tvx::raise(PyExc_IndexError, "bin code out of range");
    return out;
}

}  // namespace

// With cut_by_bins unreplaced, Cutter._cut_codes returns (codes, bin per code, changed, new bins)
// and its codes are renumbered. Otherwise the replacement returns (labels, changed, new bins) and
// its labels are coded by text. Both paths number the labels the same way.
LabelledCut cut_label_codes(py::handle x, py::handle bins) {
    py::object cut_fn = bins_attr("cut_by_bins");
    LabelledCut out;
    if (none_replaced_in("tavix.Bins", {"cut_by_bins"})) {
        py::tuple cut = loaded_module("tavix.Cutter").attr("_cut_codes")(x, bins);
        out.labels = codes_from_cut(cut[0], cut[1]);
        out.changed = tvx::py_truthy(cut[2]);
        out.new_bins = cut[3];
    } else {
        py::tuple cut = cut_fn(x, bins);
        out.labels = codes_from_labels(cut[0]);
        out.changed = tvx::py_truthy(cut[1]);
        out.new_bins = cut[2];
    }
    return out;
}

// The values are aligned to `index` through to_series, then read as float64 with missing values as
// NaN. forcecast makes the result a C-contiguous double array.
py::array_t<double> aligned_floats(py::handle values, py::handle index) {
    py::object series = loaded_module("tavix.Tool").attr("to_series")(values, "__values", index);
    py::object nan = loaded_module("numpy").attr("nan");
    py::object arr = series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan);
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
}

}  // namespace tvx::bins

namespace tvx::bins {

RoundingMerges::RoundingMerges(py::handle table, py::handle cols, py::handle spec_value,
                               py::handle default_spec_value, py::handle order_cate_vars,
                               py::handle unorder_cate_vars, py::handle cust_bins)
    : merges_(loaded_module("tavix.Cutter").attr("_rounding_merges")),
      table_(py::reinterpret_borrow<py::object>(table)),
      spec_value_(py::reinterpret_borrow<py::object>(spec_value)),
      default_spec_value_(py::reinterpret_borrow<py::object>(default_spec_value)),
      order_cate_vars_(py::reinterpret_borrow<py::object>(order_cate_vars)),
      unorder_cate_vars_(py::reinterpret_borrow<py::object>(unorder_cate_vars)),
      cust_bins_(py::reinterpret_borrow<py::object>(cust_bins)),
      cols_(py::reinterpret_borrow<py::object>(cols)) {
    // merged_ grows by one flag per column handled, so its size is also the position of the next
    // column to handle.
    merged_.reserve(cols_.size());
}

bool RoundingMerges::step() {
    // Columns are handled one per call, in order. The result tells whether any column remains, so
    // an empty column list returns false at once.
    if (merged_.size() >= cols_.size()) return false;
    py::handle col = cols_[merged_.size()];
    // A notice only: whatever it cannot read leaves the variable unnamed, never fails the binning.
    bool merged = false;
    try {
        // Ordered or unordered categorical columns, and columns with a custom bin entry, are never
        // checked and count as not merged.
        if (!tvx::py_contains(order_cate_vars_, col) && !tvx::py_contains(unorder_cate_vars_, col) &&
            (cust_bins_.is_none() || cust_bins_.attr("get")(col).is_none()))
            merged = tvx::py_truthy(merges_(table_[col], spec_value_.attr("get")(col, default_spec_value_)));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are swallowed; KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        merged = false;
    }
    merged_.push_back(merged ? 1 : 0);
    return merged_.size() < cols_.size();
}

// Runs every remaining step, then gives one notice per merged column in column order, so all
// notices follow the whole check.
void RoundingMerges::say() {
    while (step()) {
    }
    for (std::size_t i = 0; i < merged_.size(); ++i)
        if (merged_[i]) tvx::say1("bins_rounding_merges", cols_[i]);
}

// A one-shot helper: builds the checker for these arguments and reports at once.
void say_rounding_merges(py::handle table, py::handle cols, py::handle spec_value, py::handle default_spec_value,
                         py::handle order_cate_vars, py::handle unorder_cate_vars, py::handle cust_bins) {
    RoundingMerges(table, cols, spec_value, default_spec_value, order_cate_vars, unorder_cate_vars, cust_bins).say();
}

}  // namespace tvx::bins
