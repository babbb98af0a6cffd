// The column and table scorers, and the registration of the module's scoring functions.
//
// A column is labelled once (one cut_by_bins call, or one whole-column category lookup), every
// row then carries a code: the points table row whose label text equals its label's text, or a
// slot for "no such row". Label texts are computed once per distinct label object, never per row,
// and err_handle runs at most once per column.
#include "scoring.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "card.hpp"
#include "flow.hpp"
#include "kernels/score_points.hpp"
#include "kernels/widened_labels.hpp"
#include "pyhelpers.hpp"
#include "registry.hpp"
#include "scoring_cache.hpp"

namespace tvx::scorecard {

using namespace scoring;

namespace {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A 1-d object array holding the items (nested lists stay single elements).
py::array object_array(py::handle items) {
    py::list values = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!values) throw py::error_already_set();
    py::array out = module_global("np").attr("empty")(values.size(), py::arg("dtype") = py::str("object"));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (PySequence_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), values[i].ptr()) < 0)
            throw py::error_already_set();
    }
    return out;
}

// The column scorer's own copy of a points table: points as floats, bins in a new list whose
// combine bins are new lists too, so a bound that the cut moves never reaches the card.
struct TableCopy {
    py::object index;            // the table's row labels
    std::vector<double> points;  // float(cell) of every "Points" cell
    py::list bins;               // the "Bins" cells
};

TableCopy copy_table(py::handle table) {
    TableCopy t;
    // Read whole, while no row scorer writes widened labels into it (nor into its combine bins).
    CardLock lock;
    py::object points = table[points_title()];
    py::object bins = table[bins_title()];
    t.index = table.attr("index");
    for (py::handle cell : points) t.points.push_back(py_float(cell));
    for (py::handle cell : bins) {
        if (PyList_Check(cell.ptr())) t.bins.append(py::reinterpret_steal<py::list>(PySequence_List(cell.ptr())));
        else t.bins.append(cell);
    }
    return t;
}

py::object points_series(const TableCopy& t, py::handle index) {
    Float64Array values(static_cast<py::ssize_t>(t.points.size()));
    std::copy(t.points.begin(), t.points.end(), values.mutable_data());
    return module_global("pd").attr("Series")(values, py::arg("index") = index, py::arg("name") = points_title());
}

// Codes of label texts: the first points table row of each text; anything else is `missing`.
class TextCodes {
public:
    explicit TextCodes(const py::list& bins) : missing_(static_cast<std::int32_t>(bins.size())) {
        std::int32_t row = 0;
        for (py::handle bin : bins) {
            std::string text = label_text(bin);
            texts_.push_back(text);
            code_of_.emplace(std::move(text), row++);  // a repeated text keeps its first row
        }
    }
    std::int32_t code(const std::string& text) const {
        auto it = code_of_.find(text);
        return it == code_of_.end() ? missing_ : it->second;
    }
    std::int32_t missing() const { return missing_; }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    std::int32_t missing_;
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::int32_t> code_of_;
};

// Codes of a categorical column: Category's whole-column lookup gives each row the position of
// its bin (-1: none, whose label text is "None").
std::vector<std::int32_t> categorical_codes(py::handle col_data, py::handle bins_series, const TableCopy& t) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> positions(
        module_attr("tavix.Category", "_cate_to_cateBin_index")(col_data, bins_series));
    const TextCodes codes(t.bins);
    const std::int32_t none_code = codes.code("None");
    const std::size_t n_bins = t.bins.size();
    const std::int64_t* pos = positions.data();
    std::vector<std::int32_t> out(static_cast<std::size_t>(positions.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t p = pos[i];
        if (p < 0) out[i] = none_code;
        else if (static_cast<std::size_t>(p) < n_bins) out[i] = codes.code(codes.texts()[static_cast<std::size_t>(p)]);
        else throw std::out_of_range("category bin position out of range");
    }
    return out;
}

// Codes of a numeric column: one cut_by_bins call. A changed bin list is written into the copy
// entry by entry; entries past the table's length (the "{None}" appended for missing values no
// group claims) stay outside the card, so only their own rows fall back.
void take_new_bins(py::handle new_list, TableCopy& t) {
    py::list new_bins = py::reinterpret_steal<py::list>(PySequence_List(new_list.ptr()));
    if (!new_bins) throw py::error_already_set();
    if (new_bins.size() < t.bins.size()) throw std::length_error("the cut dropped bins of the points table");
    t.bins = bins_in_table_order(new_bins, t.bins);
}

// Rows whose number lies in no bin of the points table (a hand-made card with a gap or an open
// outer bound): they alone take the fallback points.
struct Unmatched {
    std::size_t count = 0;
    std::size_t first = 0;  // position of the first such row
};

// Codes straight from the integer codes of Cutter's own cut: one label text per bin of the cut,
// no label per row.
std::vector<std::int32_t> codes_from_cut(py::handle col_data, py::handle bins_series, TableCopy& t,
                                         std::size_t n_rows, Unmatched& unmatched) {
    // The cut numbers its entries by member label in list order (a repeated member keeps its
    // number and takes the later bin). Each number is tied to its points row here, before the cut
    // widens any label: a widened label keeps its row whatever order the cut returns the list in.
    const TextCodes codes(t.bins);
    std::vector<std::int32_t> code_of_id;
    {
        std::unordered_map<std::string, std::size_t> id_of_member;
        auto put = [&](py::handle member, std::int32_t code) {
            auto found = id_of_member.emplace(label_text(member), code_of_id.size());
            if (found.second) code_of_id.push_back(code);
            else code_of_id[found.first->second] = code;
        };
        for (py::handle bin : t.bins) {
            const std::int32_t code = codes.code(label_text(bin));
            if (PyList_Check(bin.ptr())) {
                for (py::handle member : bin) put(member, code);
            } else {
                put(bin, code);
            }
        }
    }
    py::tuple cut = module_attr("tavix.Cutter", "_cut_codes")(col_data, bins_series, py::arg("unmatched") = true);
    if (py_truthy(cut[2])) take_new_bins(cut[3], t);
    py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> ids(cut[0]);
    py::list bin_of_id = py::reinterpret_borrow<py::list>(cut[1]);
    if (static_cast<std::size_t>(ids.size()) != n_rows)
        throw std::length_error("cut_by_bins gave another number of labels than rows");
    // Entries the cut added ("{None}" for missing values no group claims) have no points row.
    code_of_id.resize(bin_of_id.size(), codes.missing());
    std::vector<std::int32_t> out(n_rows);
    const std::int32_t* id = ids.data();
    bool bad = false;
    {
        tvx::GilReleased nogil;
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (id[i] == -1) {  // in no bin
                if (unmatched.count++ == 0) unmatched.first = i;
                out[i] = codes.missing();
                continue;
            }
            const auto k = static_cast<std::size_t>(id[i]);
            if (k >= code_of_id.size()) {
                bad = true;
                break;
            }
            out[i] = code_of_id[k];
        }
    }
    if (bad) throw std::out_of_range("bin code out of range");
    return out;
}

std::vector<std::int32_t> numeric_codes(py::handle col_data, py::handle bins_series, TableCopy& t,
                                        std::size_t n_rows, Unmatched& unmatched) {
    py::object cut_fn = module_global("cut_by_bins");
    if (none_replaced("tavix.ScoreCard", {"cut_by_bins"}))
        return codes_from_cut(col_data, bins_series, t, n_rows, unmatched);
    py::tuple cut = cut_fn(col_data, bins_series);
    if (cut.size() != 3) throw std::length_error("cut_by_bins must give three results");
    if (py_truthy(cut[1])) take_new_bins(cut[2], t);
    py::object labels = cut[0];
    if (!py::isinstance(labels, module_global("pd").attr("Series")))
        labels = module_global("pd").attr("Series")(object_array(labels), py::arg("dtype") = py::str("object"));
    py::array objs = module_global("np").attr("ascontiguousarray")(labels.attr("to_numpy")(py::arg("dtype") = py::str("object")));
    if (objs.ndim() != 1 || static_cast<std::size_t>(objs.size()) != n_rows)
        throw std::length_error("cut_by_bins gave another number of labels than rows");

    const TextCodes codes(t.bins);
    std::unordered_map<PyObject*, std::int32_t> code_of_object;  // labels repeat one object per bin
    PyObject* const* items = static_cast<PyObject* const*>(objs.data());
    std::vector<std::int32_t> out(n_rows);
    PyObject* last = nullptr;
    std::int32_t last_code = 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        PyObject* item = items[i];
        if (item != last) {
            auto it = code_of_object.find(item);
            if (it == code_of_object.end()) it = code_of_object.emplace(item, codes.code(label_text(item))).first;
            last = item;
            last_code = it->second;
        }
        out[i] = last_code;
    }
    return out;
}

bool is_python_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// What a failed labelling says, its notes included (a cut's bare KeyError names nothing; its note
// names the value and the bins).
py::object failure_reason(py::error_already_set& e) {
    py::str reason(e.value());
    if (!py::hasattr(e.value(), "__notes__")) return reason;
    py::list parts;
    parts.append(reason);
    for (py::handle note : e.value().attr("__notes__")) parts.append(py::str(note));
    return py::str(" ").attr("join")(parts);
}

// Raises TypeError (message "1711") when `col_data` holds text that no bin claimed; the caller
// checks only after its cut failed, so a column of numbers never pays for the look.
void refuse_text_column(py::handle col_data, py::handle name) {
    py::object example = first_text(col_data);
    if (example.is_none()) return;
    py::object shown = py::repr(name);
    raise(PyExc_TypeError, msgn("1711", py::make_tuple(name, py::repr(example), shown, shown)));
}

// Refuses what cannot be scored as a table (message "1724") and a card variable X holds twice
// (message "1725"): X[variable] would be a table, not a column.
void check_table(py::handle card, py::handle X) {
    if (!py::isinstance(X, module_global("pd").attr("DataFrame")))
        raise(PyExc_TypeError, msg1("1724", py::str(py::type::handle_of(X).attr("__name__"))));
    py::object columns = X.attr("columns");
    if (py_truthy(columns.attr("is_unique"))) return;
    py::list repeated;
    for (py::handle col : columns[columns.attr("duplicated")()].attr("unique")())
        if (py_contains(card, col)) repeated.append(py::repr(col));
    if (py::len(repeated) == 0) return;
    const std::string key = counted("1725", static_cast<long long>(py::len(repeated)));
    raise(PyExc_ValueError, msg1(key.c_str(), py::str(", ").attr("join")(repeated)));
}

// Prints message "1712" naming the card's variables that X lacks: the totals leave out their points.
void say_lacking_variables(py::handle card, py::handle X) {
    py::object columns = X.attr("columns");
    py::list lacking;
    for (py::handle var : py::iter(card))
        if (!py_contains(columns, var)) lacking.append(py::str(var));
    if (py::len(lacking) == 0) return;
    const std::string key = counted("1712", static_cast<long long>(py::len(lacking)));
    print_line(msgn(key.c_str(), py::make_tuple(py::str(", ").attr("join")(lacking))));
}

py::object column_series(py::handle values, py::handle index, py::handle name) {
    return module_global("pd").attr("Series")(values, py::arg("index") = index, py::arg("name") = name);
}

}  // namespace

namespace scoring {

py::str bins_title() { return py::str(msg("Bins")); }
py::str points_title() { return py::str(msg("Points")); }

std::string label_text(py::handle label) {
    py::str text = py::str(label);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {  // lone surrogates: compare their escaped bytes instead
        PyErr_Clear();
        py::bytes raw = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        if (!raw) throw py::error_already_set();
        return std::string(raw);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

py::list bins_in_table_order(py::handle new_list, py::handle table_bins) {
    py::list news = py::reinterpret_steal<py::list>(PySequence_List(new_list.ptr()));
    py::list olds = py::reinterpret_steal<py::list>(PySequence_List(table_bins.ptr()));
    if (!news || !olds) throw py::error_already_set();
    const std::size_t n_old = olds.size(), n_new = news.size();
    std::vector<std::string> new_texts;
    for (py::handle b : news) new_texts.push_back(label_text(b));
    std::vector<char> new_used(n_new, 0);
    std::vector<std::ptrdiff_t> source(n_old, -1);
    // Same text: the same bin.
    for (std::size_t r = 0; r < n_old; ++r) {
        const std::string text = label_text(olds[r]);
        for (std::size_t k = 0; k < n_new; ++k) {
            if (!new_used[k] && new_texts[k] == text) {
                source[r] = static_cast<std::ptrdiff_t>(k);
                new_used[k] = 1;
                break;
            }
        }
    }
    // Widened bins: by the shared rule of widened labels (only an outer closed bound moved).
    std::vector<std::string> old_texts;
    for (py::handle b : olds) old_texts.push_back(label_text(b));
    const std::vector<std::ptrdiff_t> earlier = kernels::earlier_label_of(new_texts, old_texts);
    for (std::size_t k = 0; k < n_new; ++k) {
        const std::ptrdiff_t r = earlier[k];
        if (new_used[k] || r < 0 || source[static_cast<std::size_t>(r)] >= 0) continue;
        source[static_cast<std::size_t>(r)] = static_cast<std::ptrdiff_t>(k);
        new_used[k] = 1;
    }
    // Nothing to pair by: a stand-in cut that keeps the table's order and renames bins its own way.
    if (n_new == n_old)
        for (std::size_t r = 0; r < n_old; ++r)
            if (source[r] < 0 && !new_used[r]) source[r] = static_cast<std::ptrdiff_t>(r);
    py::list out;
    for (std::size_t r = 0; r < n_old; ++r) out.append(source[r] >= 0 ? news[static_cast<std::size_t>(source[r])] : olds[r]);
    return out;
}

py::object first_text(py::handle values) {
    py::object pd = module_global("pd");
    py::object column = pd.attr("Series")(values);
    const std::string kind =
        pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = true).cast<std::string>();
    if (kind != "string" && kind != "mixed" && kind != "mixed-integer") return py::none();
    // str methods give a result for text cells alone (len would count a dict too).
    py::object texts = column[column.attr("str").attr("lower")().attr("notna")()];
    if (py::len(texts) == 0) return py::none();
    // The text as the user wrote it: a numpy string (np.str_) would show as np.str_('5') under numpy 2.
    py::object text = texts.attr("iloc")[py::int_(0)];
    PyObject* plain = PyUnicode_FromObject(text.ptr());
    if (!plain) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(plain);
}

py::object rounded_fallback(py::handle points, py::handle err_handle) {
    py::object value = py::reinterpret_borrow<py::object>(err_handle)(points);
    py::object decimals = module_global("get_decimals")(points.attr("min")());
    return module_global("np").attr("around")(value, py::arg("decimals") = decimals);
}

}  // namespace scoring

namespace {

// Prints message "1727" when missing values of a numeric column have no row in the points table
// (its training data set held none, so no bin claims them) and so take the fallback points: the
// flows score them in the bin they join, a card on its own cannot say which.
void say_missing_without_bin(py::handle col_data, const std::vector<std::int32_t>& codes, std::int32_t missing,
                             py::handle name, double fallback) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> na(
        py::reinterpret_borrow<py::object>(col_data).attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
    if (static_cast<std::size_t>(na.size()) != codes.size()) return;
    long long count = 0;
    const bool* is_na = na.data();
    for (std::size_t i = 0; i < codes.size(); ++i) count += is_na[i] && codes[i] == missing;
    if (count == 0) return;
    const std::string key = counted("1727", count);
    print_line(msgn(key.c_str(), py::make_tuple(name, py::int_(count), py::float_(fallback))));
}

// Points of every value of one column (name resolved): into `into` when given (it holds
// `into_rows` values and the column must have as many), else into a new array, which is returned.
Float64Array column_points(py::object card, py::object col_data, py::object name, py::object err_handle,
                           double* into, std::size_t into_rows) {
    TableCopy t = copy_table(card[name]);
    const std::size_t n_rows = static_cast<std::size_t>(py::len(col_data));
    if (into && n_rows != into_rows) throw std::length_error("a column score has another length than X");
    Float64Array own;
    double* out = into;
    if (!out) {
        own = Float64Array(static_cast<py::ssize_t>(n_rows));
        out = own.mutable_data();
    }

    std::vector<std::int32_t> codes;
    Unmatched unmatched;
    bool labelled = false, numeric = false;
    py::object failure;
    try {
        py::object bins_series = module_global("pd").attr("Series")(
            object_array(t.bins), py::arg("index") = t.index, py::arg("name") = bins_title());
        if (py_truthy(module_global("is_cate_bins")(bins_series))) {
            codes = categorical_codes(col_data, bins_series, t);
        } else {
            numeric = true;
            codes = numeric_codes(col_data, bins_series, t, n_rows, unmatched);
        }
        if (codes.size() != n_rows) throw std::length_error("labels and rows differ in number");
        labelled = true;
    } catch (py::error_already_set& e) {
        // A column that cannot be labelled scores its variable's err_handle on every row.
        if (!is_python_exception(e)) throw;  // Ctrl-C and exits are never turned into points
        failure = failure_reason(e);
    } catch (const std::exception& e) {
        failure = py::str(e.what());
    }
    if (!labelled) {
        // Text in a column of intervals would fall back on every row, a score that looks sound: refused.
        if (numeric) refuse_text_column(col_data, name);
        py::object whole_value = err_handle(points_series(t, t.index));
        const double whole = py_float(whole_value);
        print_line(msgn("1713", py::make_tuple(name, failure, whole_value)));
        std::fill(out, out + n_rows, whole);
        return own;
    }

    // Points per code; the last code is "no such row", valued only when some row needs it.
    const std::size_t n_bins = t.points.size();
    std::vector<double> code_points(t.points);
    code_points.push_back(0.0);
    const auto missing = static_cast<std::int32_t>(n_bins);
    if (kernels::any_code(codes.data(), n_rows, missing)) {
        py::list texts;
        for (py::handle bin : t.bins) texts.append(py::str(bin));
        code_points[n_bins] = py_float(rounded_fallback(points_series(t, texts), err_handle));
        if (numeric) say_missing_without_bin(col_data, codes, missing, name, code_points[n_bins]);
        if (unmatched.count) {
            const std::string key = counted("1721", static_cast<long long>(unmatched.count));
            py::object sample = col_data.attr("iloc")[py::int_(unmatched.first)];
            print_line(msgn(key.c_str(), py::make_tuple(name, unmatched.count, sample, py::float_(code_points[n_bins]))));
        }
    }
    {
        tvx::GilReleased nogil;
        if (!kernels::gather_points(codes.data(), n_rows, code_points.data(), code_points.size(), out))
            throw std::logic_error("points code out of range");
    }
    return own;
}

// Tables of at most this many rows (an application, a few) are scored from the prepared points
// tables where every value finds its bin there: a handful of lookups, where labelling a column costs
// its pandas calls. Longer tables take the column scorer, whose cost is its rows'.
constexpr std::size_t kFewRows = 64;

// Whether the bin lookups the prepared tables stand for are the package's own.
bool own_lookups() {
    // kept for the life of the process, as the module keeps its own functions
    static PyObject* const category_index = module_attr("tavix.Category", "_cate_to_cateBin_index").release().ptr();
    return none_replaced("tavix.ScoreCard", {"is_cate_bins", "cut_by_bins", "cate_to_cateBin"}) &&
           module_attr("tavix.Category", "_cate_to_cateBin_index").ptr() == category_index;
}

// The points of column `position` of X straight from the card's prepared table, as the column
// scorer gives them; false (nothing written that counts) where a value needs the column scorer: it
// widens a bound, lies in no bin, is of a kind left to the cut, or its column is not a numpy array.
// A categorical column is read so for one row only (a lookup of several values depends on them all).
bool few_rows_points(py::handle table, py::handle X, Py_ssize_t position, std::size_t n_rows, py::handle bins_col,
                     py::handle points_col, double* out) {
    std::shared_ptr<PreparedTable> t;
    try {
        CardLock lock;
        t = prepared_table(table, bins_col, points_col);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!t || !t->points_float_ok) return false;
    py::object values = column_values(X, position);
    std::vector<Py_ssize_t> rows;
    if (t->categorical) {
        if (n_rows != 1) return false;
        if (py::isinstance<py::array>(values)) {
            py::array a = py::reinterpret_borrow<py::array>(values);
            if (a.ndim() != 1 || a.dtype().kind() != 'O') return false;
        } else if (!py::isinstance(values.attr("dtype"), module_attr("pandas", "StringDtype"))) {
            return false;  // pandas' own texts give their one value as a str (or its missing value)
        }
        py::object value = py::reinterpret_steal<py::object>(PySequence_GetItem(values.ptr(), 0));
        if (!value) throw py::error_already_set();
        const Py_ssize_t r = categorical_row(*t, value, module_global("cate_to_cateBin"));
        if (r < 0) return false;
        rows.push_back(r);
    } else if (!numeric_rows(*t, values, rows)) {
        return false;
    }
    if (rows.size() != n_rows) return false;
    for (std::size_t i = 0; i < n_rows; ++i) out[i] = t->points_float[static_cast<std::size_t>(rows[i])];
    return true;
}

// The table scorer while _get_col_score is this module's own: every column scored straight into
// one float64 block (a row per variable) that the scores table takes over without a copy.
py::tuple score_block(py::object card, py::object X, py::object err_handle) {
    py::list names;
    std::vector<Py_ssize_t> positions;  // of each scored column in X
    Py_ssize_t position = 0;
    for (py::handle col : X.attr("columns")) {
        const int in_card = PySequence_Contains(card.ptr(), col.ptr());
        if (in_card < 0) throw py::error_already_set();
        if (in_card) {
            names.append(col);
            positions.push_back(position);
        }
        ++position;
    }
    py::object index = X.attr("index");
    const std::size_t n_rows = static_cast<std::size_t>(py::len(index));
    Float64Array block({static_cast<py::ssize_t>(names.size()), static_cast<py::ssize_t>(n_rows)});
    double* rows = block.mutable_data();
    std::vector<const double*> cols;
    const bool prepared_ok = n_rows <= kFewRows && own_lookups();
    const py::str bins_col = bins_title(), points_col = points_title();
    for (std::size_t k = 0; k < names.size(); ++k) {
        double* out = rows + k * n_rows;
        cols.push_back(out);
        if (prepared_ok && few_rows_points(card[names[k]], X, positions[k], n_rows, bins_col, points_col, out))
            continue;
        py::object col_data = X[names[k]];
        column_points(card, col_data, col_data.attr("name"), err_handle, out, n_rows);
    }
    py::object pd = module_global("pd");
    py::object scores = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = index,
                                             py::arg("columns") = pd.attr("Index")(names),
                                             py::arg("copy") = false);
    Float64Array totals(static_cast<py::ssize_t>(n_rows));
    {
        tvx::GilReleased nogil;
        kernels::row_totals(cols.data(), cols.size(), n_rows, totals.mutable_data());
    }
    return py::make_tuple(scores, pd.attr("Series")(totals, py::arg("index") = index));
}

}  // namespace

py::object get_col_score(py::object card, py::object col_data, py::object name, py::object err_handle) {
    if (name.is_none()) name = col_data.attr("name");
    Float64Array values = column_points(card, col_data, name, err_handle, nullptr, 0);
    return column_series(values, col_data.attr("index"), name);
}

py::tuple get_X_score(py::object card, py::object X, py::object /*cores: scoring runs here*/, py::object err_handle) {
    check_table(card, X);
    say_lacking_variables(card, X);
    py::object score_column = module_global("_get_col_score");
    if (none_replaced("tavix.ScoreCard", {"_get_col_score"})) return score_block(card, X, err_handle);
    py::list names;
    py::dict columns;
    std::vector<Float64Array> arrays;
    for (py::handle col : X.attr("columns")) {
        const int in_card = PySequence_Contains(card.ptr(), col.ptr());
        if (in_card < 0) throw py::error_already_set();
        if (!in_card) continue;
        py::object scored = score_column(card, X[col], py::none(), err_handle);
        Float64Array values(module_global("np").attr("asarray")(scored, py::arg("dtype") = py::str("float64")));
        names.append(col);
        columns[col] = values;
        arrays.push_back(values);
    }
    py::object index = X.attr("index");
    const std::size_t n_rows = static_cast<std::size_t>(py::len(index));
    py::object scores = module_global("pd").attr("DataFrame")(columns, py::arg("index") = index,
                                                              py::arg("columns") = names);
    std::vector<const double*> cols;
    for (const auto& a : arrays) {
        if (static_cast<std::size_t>(a.size()) != n_rows) throw std::length_error("a column score has another length than X");
        cols.push_back(a.data());
    }
    Float64Array totals(static_cast<py::ssize_t>(n_rows));
    {
        tvx::GilReleased nogil;
        kernels::row_totals(cols.data(), cols.size(), n_rows, totals.mutable_data());
    }
    return py::make_tuple(scores, module_global("pd").attr("Series")(totals, py::arg("index") = index));
}

void register_scoring(py::module_& m) {
    // One default object, fetched at load and shared by the three scorers.
    py::object np_min = py::module_::import("numpy").attr("min");
    m.def("get_row_score", &get_row_score, py::arg("card"), py::arg("row"),
          py::arg_v("err_handle", np_min, "numpy.min"));
    m.def("_get_col_score", &get_col_score, py::arg("card"), py::arg("col_data"), py::arg("name") = py::none(),
          py::arg("err_handle") = np_min,
          "Points of every value of one column, scored by card[name] (name None: the column's name).");
    tvx::remember_own(m, {"_get_col_score"});
    // The bin lookups the scorers' prepared tables stand for, as the module bound them at load.
    // (Where Bins left is_cate_bins unbound, scoring fails as it reads it, before any such check.)
    if (py::hasattr(m, "is_cate_bins")) tvx::remember_own(m, {"is_cate_bins", "cate_to_cateBin"});
    m.def("get_X_score", &get_X_score, py::arg("card"), py::arg("X"), py::arg("cores") = py::none(),
          py::arg_v("err_handle", np_min, "numpy.min"));
    m.def("make_card", &make_card, py::arg("base_points"), py::arg("base_event_rate"), py::arg("pdo"),
          py::arg("clf"), py::arg("bins_stat"));
}

}  // namespace tvx::scorecard
