// The WOE transformation: one variable (_x1trans_woe_value), every variable of a bin-statistics
// map in the calling process (trans_woe_value) or in a pool of worker processes
// (trans_woe_value_mp). No statistic is recomputed; only a numeric variable's labels are brought
// in line with the data.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bins.hpp"
#include "kernels/bins_stats.hpp"
#include "missing_join.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "tables.hpp"

namespace tvx::bins {

namespace {

py::object pandas() { return py::module_::import("pandas"); }

py::object object_array(const py::list& items) {
    py::object np = py::module_::import("numpy");
    py::array arr = np.attr("empty")(items.size(), py::arg("dtype") = py::module_::import("builtins").attr("object"));
    for (std::size_t k = 0; k < items.size(); ++k) arr[py::int_(k)] = items[k];
    return std::move(arr);
}

// Replaces the "Bins" column of the working table by position (a plain item assignment from
// native code looks like a chained assignment to pandas).
void set_bins_column(py::object& table, py::handle L_bins, const py::list& bins) {
    py::object loc = table.attr("columns").attr("get_loc")(L_bins);
    table.attr("isetitem")(loc, tvx::object_series(object_array(bins), table.attr("index")));
}

// Row positions of the table in bin order: bins sorted stably by sort_label (intervals by their
// bounds whatever their brackets), and for each the
// rows whose bin equals it under eq_bin.
py::list bin_order(const py::list& bins) {
    py::object sort_label = bins_attr("sort_label");
    py::object eq_bin = bins_attr("eq_bin");
    py::list keys;
    for (py::handle b : bins) keys.append(tvx::interval_order_key(b, sort_label(b)));
    py::object builtins = py::module_::import("builtins");
    py::list sorted = builtins.attr("sorted")(builtins.attr("range")(bins.size()), py::arg("key") = keys.attr("__getitem__"));
    // Cutter's own eq_bin is answered here: texts by equality, combine bins by their member sets.
    // A call through Python per pair of rows would cost more than the rest of the variable.
    const bool own_eq = tvx::none_replaced("tavix.Bins", {"eq_bin"});
    py::object set = builtins.attr("set");
    auto same = [&](py::handle a, py::handle b) {
        if (!own_eq) return tvx::py_truthy(eq_bin(a, b));
        if (PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr())) return py_equal(a, b);
        if (PyList_Check(a.ptr()) && PyList_Check(b.ptr())) return py_equal(set(a), set(b));
        return false;
    };
    py::list order;
    if (own_eq) {
        // Texts that are all different: each bin equals itself alone, so the order is the sort.
        bool distinct_texts = true;
        py::set seen;
        for (py::handle b : bins) {
            if (!PyUnicode_CheckExact(b.ptr()) || seen.contains(b)) {
                distinct_texts = false;
                break;
            }
            seen.add(b);
        }
        if (distinct_texts) return sorted;
    }
    for (py::handle k : sorted) {
        py::object bin = bins[k];
        for (std::size_t j = 0; j < bins.size(); ++j)
            if (same(bins[j], bin)) order.append(j);
    }
    return order;
}

}  // namespace

namespace {

// One variable's WOE before it meets the rows: per row a code, per code a WOE, and the updated
// table.
struct VariableWoe {
    std::vector<std::int32_t> codes;
    std::vector<double> per_code;
    py::object table;
};

VariableWoe variable_woe(py::object x, py::object bins_stat) {
    py::object L_bins = label("Bins");
    // A working copy with its own combine bins: the cut may widen a member in place.
    py::object table = bins_stat.attr("copy")();
    py::list bins;
    bool any_combine = false;
    py::object bins_column = table[L_bins];
    for (py::handle b : bins_column) {
        any_combine = any_combine || PyList_Check(b.ptr());
        bins.append(copy_bin(b));
    }
    // Without a combine bin the copy's object column already holds these very objects.
    if (any_combine || !py_equal(bins_column.attr("dtype"), py::module_::import("builtins").attr("object")))
        set_bins_column(table, L_bins, bins);

    LabelCodes lab;
    if (!is_cate_bins(bins).is_none()) {
        py::object index_fn = tvx::module_attr("tavix.Category", "_cate_to_cateBin_index");
        auto pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index_fn(x, bins));
        lab = codes_from_positions(pos, bins);
    } else {
        py::list order = bin_order(bins);
        bool in_order = true;
        for (std::size_t k = 0; k < order.size() && in_order; ++k) in_order = order[k].cast<std::size_t>() == k;
        // Rows already in bin order: taking them again would only copy the copy.
        if (!in_order || order.size() != bins.size()) {
            table = table.attr("iloc")[order];
            bins = py::list(table[L_bins]);
        }
        LabelledCut cut = cut_label_codes(x, table[L_bins]);
        lab = std::move(cut.labels);
        py::list new_list(cut.new_bins);
        if (cut.changed) {
            const std::size_t rows = bins.size();
            if (new_list.size() == rows) {
                bins = new_list;
                set_bins_column(table, L_bins, bins);
            } else if (new_list.size() == rows + 1) {
                // Missing values no group claims join the first bin of the largest event rate.
                py::object appended = new_list[rows];
                bins = py::list(new_list[py::slice(0, static_cast<py::ssize_t>(rows), 1)]);
                const py::list before = py::reinterpret_steal<py::list>(PySequence_List(bins.ptr()));
                if (!before) throw py::error_already_set();
                const std::ptrdiff_t chosen = join_missing(bins, table[label("Event rate")], appended);
                if (chosen >= 0) {
                    py::str merged_text = label_text(bins[chosen]);
                    py::str old_text = label_text(before[chosen]), appended_text = label_text(appended);
                    bins[chosen] = merged_text;
                    for (auto& t : lab.texts)
                        if (py_equal(t, old_text) || py_equal(t, appended_text)) t = merged_text;
                }
                set_bins_column(table, L_bins, bins);
            }
        }
    }

    // WOE per label text of the table's rows (the first row of a text counts), one per code.
    py::dict woe_of;
    {
        py::list woes(table[py::str("woe")]);
        for (std::size_t k = 0; k < bins.size(); ++k) {
            py::str text = label_text(bins[k]);
            if (!woe_of.contains(text)) woe_of[text] = woes[k];
        }
    }
    std::vector<double> per_code(lab.texts.size());
    for (std::size_t c = 0; c < lab.texts.size(); ++c) {
        if (!woe_of.contains(lab.texts[c])) {
            PyErr_SetObject(PyExc_KeyError, lab.texts[c].ptr());
            throw py::error_already_set();
        }
        per_code[c] = py::float_(woe_of[lab.texts[c]]).cast<double>();
    }
    return VariableWoe{std::move(lab.codes), std::move(per_code), table};
}

void take_woe(const VariableWoe& v, double* out) {
    const std::int32_t* codes = v.codes.data();
    const double* table_woe = v.per_code.data();
    const std::size_t n = v.codes.size();
    tvx::GilReleased nogil;
    tvx::kernels::take_by_code(codes, n, table_woe, out);
}

}  // namespace

py::tuple x1_trans_woe_value(py::object x, py::object bins_stat) {
    x = tvx::decimal_values(x, tvx::no_column);
    VariableWoe v = variable_woe(x, bins_stat);
    py::array_t<double> out(static_cast<py::ssize_t>(v.codes.size()));
    take_woe(v, out.mutable_data());
    py::object series = pandas().attr("Series")(out, py::arg("index") = x.attr("index"), py::arg("name") = x.attr("name"));
    return py::make_tuple(series, v.table);
}

namespace {

// The WOE table from its block (a row per variable): one frame over the block without a copy, the
// variables as its columns; no variables at all fails as joining nothing does.
py::object woe_frame(py::handle block, py::handle index, const py::list& keys) {
    if (keys.empty()) return pandas().attr("concat")(py::list(), py::arg("axis") = 1);
    py::object table = pandas().attr("DataFrame")(block.attr("T"), py::arg("index") = index,
                                                  py::arg("columns") = pandas().attr("Index")(keys),
                                                  py::arg("copy") = false);
    tvx::object_labels(table);
    return table;
}

py::object join_columns(const py::list& keys, const std::vector<py::object>& series) {
    py::list named;
    for (std::size_t i = 0; i < series.size(); ++i) {
        py::object s = series[i].attr("copy")(py::arg("deep") = false);
        s.attr("name") = keys[i];
        named.append(s);
    }
    py::object joined = pandas().attr("concat")(named, py::arg("axis") = 1);
    tvx::object_labels(joined);
    return joined;
}

// The WOE table written in place: one float64 block, a row per variable, which the frame takes
// over without a copy. Used while _x1trans_woe_value is this module's own.
py::object trans_woe_value_block(py::object X, py::object bins_stats, const py::list& keys, bool sync) {
    py::object index = X.attr("index");
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    py::array_t<double> block({static_cast<py::ssize_t>(keys.size()), static_cast<py::ssize_t>(n)});
    double* rows = block.mutable_data();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        py::handle key = keys[k];
        tvx::with_note(
            [&]() {
                VariableWoe v = variable_woe(X[key], bins_stats[key]);
                if (v.codes.size() != n) tvx::raise(PyExc_ValueError, "a column has another length than its table");
                take_woe(v, rows + k * n);
                if (sync) bins_stats[key] = v.table;
            },
            [&]() { return tvx::msg1("1045", key); });
    }
    return woe_frame(block, index, keys);
}

}  // namespace

py::object trans_woe_value(py::object X, py::object bins_stats, py::object sync_bins) {
    X = tvx::decimal_values(X, tvx::no_column);
    py::list keys(bins_stats);
    const bool sync = tvx::py_truthy(sync_bins);
    if (tvx::none_replaced("tavix.Bins", {"_x1trans_woe_value"}))
        return trans_woe_value_block(X, bins_stats, keys, sync);
    std::vector<py::object> series;
    for (py::handle key : keys) {
        tvx::with_note(
            [&]() {
                py::tuple r = bins_attr("_x1trans_woe_value")(X[key], bins_stats[key]);
                series.push_back(r[0]);
                if (sync) bins_stats[key] = r[1];
            },
            [&]() { return tvx::msg1("1045", key); });
    }
    return join_columns(keys, series);
}

namespace {

// The row codes of trans_woe_value_mp's forked workers: a shared anonymous mapping (Python's mmap)
// with room for four bytes per row at each variable's place. A worker writes its variable's codes
// in the fewest bytes that hold them, usually one, and the caller turns them into WOE values in
// its own result block. Pages of shared memory are costly to fault in (no large pages), and
// untouched ones are never made: one byte per row instead of the eight of a WOE value keeps that
// cost small, and the result block stays ordinary memory.
class SharedCodes {
public:
    SharedCodes(std::size_t n_cols, std::size_t n_rows) : n_rows_(n_rows) {
        const std::size_t bytes = std::max<std::size_t>(1, n_cols * n_rows * sizeof(std::int32_t));
        map_ = py::module_::import("mmap").attr("mmap")(-1, bytes);
        // The address outlives the buffer request: a mapping that is never resized stays put.
        base_ = static_cast<std::uint8_t*>(py::buffer(map_).request(true).ptr);
    }
    SharedCodes(const SharedCodes&) = delete;
    SharedCodes& operator=(const SharedCodes&) = delete;
    ~SharedCodes() {
        tvx::cleanup_noexcept([&] { map_.attr("close")(); });
    }

    std::uint8_t* slot(std::size_t i) const { return base_ + i * n_rows_ * sizeof(std::int32_t); }
    std::size_t rows() const { return n_rows_; }

private:
    std::size_t n_rows_;
    py::object map_;
    std::uint8_t* base_ = nullptr;
};

// Bytes per code that hold every code of a variable with `n_codes` codes.
int code_width(std::size_t n_codes) { return n_codes <= 0x100 ? 1 : n_codes <= 0x10000 ? 2 : 4; }

template <class Code>
void narrow_codes(const std::vector<std::int32_t>& codes, std::uint8_t* slot) {
    Code* out = reinterpret_cast<Code*>(slot);
    for (std::size_t r = 0; r < codes.size(); ++r) out[r] = static_cast<Code>(codes[r]);
}

template <class Code>
void take_narrow(const std::uint8_t* slot, std::size_t n, const double* per_code, double* out) {
    const Code* codes = reinterpret_cast<const Code*>(slot);
    for (std::size_t r = 0; r < n; ++r) out[r] = per_code[codes[r]];
}

// The task of a forked worker: the variable's codes into its place of the shared codes, and back
// (updated table when the map is synchronized, else None; WOE per code; bytes per code).
py::tuple woe_codes_task(const SharedCodes& shared, bool sync, py::object column, py::object table, std::size_t i) {
    VariableWoe v = variable_woe(column, table);
    if (v.codes.size() != shared.rows()) tvx::raise(PyExc_ValueError, "a column has another length than its table");
    const int width = code_width(v.per_code.size());
    {
        tvx::GilReleased nogil;
        if (width == 1) narrow_codes<std::uint8_t>(v.codes, shared.slot(i));
        else if (width == 2) narrow_codes<std::uint16_t>(v.codes, shared.slot(i));
        else narrow_codes<std::int32_t>(v.codes, shared.slot(i));
    }
    py::array_t<double> per_code(static_cast<py::ssize_t>(v.per_code.size()), v.per_code.data());
    return py::make_tuple(sync ? v.table : py::object(py::none()), per_code, width);
}

// The caller's side of one variable: its WOE values from the codes its worker left.
void take_woe_codes(const SharedCodes& shared, std::size_t i, py::handle result, double* out) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(result);
    auto per_code = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r[1]);
    const int width = r[2].cast<int>();
    if (!per_code) throw py::error_already_set();
    const double* table_woe = per_code.data();
    const std::uint8_t* slot = shared.slot(i);
    const std::size_t n = shared.rows();
    tvx::GilReleased nogil;
    if (width == 1) take_narrow<std::uint8_t>(slot, n, table_woe, out);
    else if (width == 2) take_narrow<std::uint16_t>(slot, n, table_woe, out);
    else tvx::kernels::take_by_code(reinterpret_cast<const std::int32_t*>(slot), n, table_woe, out);
}

// trans_woe_value_mp with a forking pool: the workers inherit the columns and tables, and a task
// carries only its position.
py::object trans_woe_value_forked(py::object X, py::object bins_stats, const py::list& keys, bool sync, long cores) {
    py::object index = X.attr("index");
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    // Every column and table is taken before any task runs (a missing column fails here, unnoted).
    std::vector<py::tuple> args;
    args.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) args.push_back(py::make_tuple(X[keys[i]], bins_stats[keys[i]], i));
    py::array_t<double> block({static_cast<py::ssize_t>(keys.size()), static_cast<py::ssize_t>(n)});
    double* rows = block.mutable_data();
    auto shared = std::make_shared<SharedCodes>(keys.size(), n);
    py::cpp_function task(
        [shared, sync](py::object column, py::object table, std::size_t i) {
            return woe_codes_task(*shared, sync, column, table, i);
        },
        py::name("woe_codes_task"));
    run_inherited(cores, task, std::move(args), keys, "1045", [&](std::size_t i, py::object r) {
        take_woe_codes(*shared, i, r, rows + i * n);
        if (sync) bins_stats[keys[i]] = r[py::int_(0)];
    });
    return woe_frame(block, index, keys);
}

// The _x1trans_woe_value task of every key, handed to the pool (or run in the calling process when
// the table is small): the key's column and table. `take(i, series)` receives the WOE series of
// key i as its result arrives; the updated table then goes back into the map when it is synced.
void run_sent_woe_tasks(py::object X, py::object bins_stats, const py::list& keys, bool sync, long cores,
                        const std::function<void(std::size_t, py::object)>& take) {
    run_pooled(
        cores, table_cells(X, keys.size()), bins_attr("_x1trans_woe_value"), keys, "1045",
        [&](std::size_t i) { return py::make_tuple(X[keys[i]], bins_stats[keys[i]]); },
        [&](std::size_t i, py::object result) {
            py::tuple r = py::reinterpret_borrow<py::tuple>(result);
            take(i, r[0]);
            if (sync) bins_stats[keys[i]] = r[1];
        });
}

// trans_woe_value_mp with any other pool: one _x1trans_woe_value task per variable, whose WOE
// values come back to the caller's result block.
py::object trans_woe_value_sent(py::object X, py::object bins_stats, const py::list& keys, bool sync, long cores) {
    py::object index = X.attr("index");
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    py::array_t<double> block({static_cast<py::ssize_t>(keys.size()), static_cast<py::ssize_t>(n)});
    double* rows = block.mutable_data();
    run_sent_woe_tasks(X, bins_stats, keys, sync, cores, [&](std::size_t i, py::object series) {
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(series.attr("to_numpy")());
        if (!values || static_cast<std::size_t>(values.size()) != n)
            tvx::raise(PyExc_ValueError, "a column has another length than its table");
        std::copy(values.data(), values.data() + n, rows + i * n);
    });
    return woe_frame(block, index, keys);
}

// The row codes of trans_woe_value_mp's served workers (workers not forked from this process):
// a file of shared memory (tavix._pools.code_block) with one byte per row at each variable's
// place, which every worker maps. A worker writes the codes of a variable of at most 256 codes
// there and sends back only its WOE per code; a variable of more codes (rare: a bin each) sends
// its codes back with them. The caller turns the codes into WOE values in its own result block,
// as for forked workers, instead of receiving every WOE value pickled.
py::tuple woe_codes_sent(py::object column, py::object table, bool sync, py::object path, std::size_t i,
                         std::size_t n_rows) {
    VariableWoe v = variable_woe(column, table);
    if (v.codes.size() != n_rows) tvx::raise(PyExc_ValueError, "a column has another length than its table");
    const int width = code_width(v.per_code.size());
    py::object codes = py::none();
    if (width == 1) {
        py::object mapped = tvx::module_attr("tavix._pools", "mapped_block")(path);
        py::buffer_info buffer = py::buffer(mapped).request(true);
        if (static_cast<std::size_t>(buffer.size) < (i + 1) * n_rows)
            tvx::raise(PyExc_ValueError, "the shared codes are shorter than the table");
        std::uint8_t* slot = static_cast<std::uint8_t*>(buffer.ptr) + i * n_rows;
        tvx::GilReleased nogil;
        narrow_codes<std::uint8_t>(v.codes, slot);
    } else {
        codes = py::array_t<std::int32_t>(static_cast<py::ssize_t>(v.codes.size()), v.codes.data());
    }
    py::array_t<double> per_code(static_cast<py::ssize_t>(v.per_code.size()), v.per_code.data());
    return py::make_tuple(sync ? v.table : py::object(py::none()), per_code, codes);
}

// trans_woe_value_mp with served workers, the codes through one block of shared memory (see
// woe_codes_sent); without room for the block, as with any other pool.
py::object trans_woe_value_served(py::object X, py::object bins_stats, const py::list& keys, bool sync, long cores) {
    py::object index = X.attr("index");
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    py::object made;
    {
        tvx::InterruptsHeld held;  // a file made is the call's (see PooledCall) before a Ctrl-C is raised
        made = tvx::module_attr("tavix._pools", "code_block")(std::max<std::size_t>(1, keys.size() * n));
    }
    if (made.is_none()) return trans_woe_value_sent(X, bins_stats, keys, sync, cores);
    py::object path = made[py::int_(0)];
    py::object mapped = made[py::int_(1)];
    auto dropped = [&]() { tvx::module_attr("tavix._pools", "drop_block")(path, mapped); };
    py::array_t<double> block({static_cast<py::ssize_t>(keys.size()), static_cast<py::ssize_t>(n)});
    double* rows = block.mutable_data();
    try {
        const std::uint8_t* base = static_cast<const std::uint8_t*>(py::buffer(mapped).request().ptr);
        py::object task = bins_attr("_x1woe_codes");
        run_pooled(
            cores, table_cells(X, keys.size()), task, keys, "1045",
            [&](std::size_t i) {
                return py::make_tuple(X[keys[i]], bins_stats[keys[i]], sync, path, i, n);
            },
            [&](std::size_t i, py::object result) {
                py::tuple r = py::reinterpret_borrow<py::tuple>(result);
                auto per_code = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r[1]);
                if (!per_code) throw py::error_already_set();
                double* out = rows + i * n;
                if (r[2].is_none()) {
                    const std::uint8_t* slot = base + i * n;
                    const double* table_woe = per_code.data();
                    tvx::GilReleased nogil;
                    take_narrow<std::uint8_t>(slot, n, table_woe, out);
                } else {
                    auto codes = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(r[2]);
                    if (!codes || static_cast<std::size_t>(codes.size()) != n)
                        tvx::raise(PyExc_ValueError, "a column has another length than its table");
                    const std::int32_t* c = codes.data();
                    const double* table_woe = per_code.data();
                    tvx::GilReleased nogil;
                    tvx::kernels::take_by_code(c, n, table_woe, out);
                }
                if (sync) bins_stats[keys[i]] = r[0];
            });
    } catch (...) {
        tvx::CleanupHeld held(true);
        tvx::cleanup_noexcept(dropped);
        throw;
    }
    dropped();
    return woe_frame(block, index, keys);
}

// A variable's own cost (copying and ordering its table, its labels) in cells of row work: about
// a third of a millisecond, as much as 8,600 cells.
constexpr py::ssize_t kCellsPerVariable = 8600;

// Whether a pool of forked workers of its own pays for the WOE of `cells` cells of `n_vars`
// variables. The work is cheap per cell, while each of the workers is forked from the whole
// calling process and is waited for: under Bins._WOE_POOL_MIN_CELLS (about a second of work in
// one process) the pool takes longer than the work it shares and holds more memory. A wide table
// of few rows (30,000 x 1,000) stays well below; the training data of millions of rows does not.
bool woe_pool_pays(py::ssize_t cells, std::size_t n_vars) {
    const py::ssize_t least = bins_attr("_WOE_POOL_MIN_CELLS").cast<py::ssize_t>();
    const py::ssize_t own = static_cast<py::ssize_t>(n_vars) * kCellsPerVariable;
    return cells >= least || own >= least - cells;
}

// trans_woe_value_mp's work in the calling process where its pool would not pay: every column and
// table is taken first, as for the pool (a missing column fails there, unnoted), then each
// variable is written into the result block as trans_woe_value writes it.
py::object trans_woe_value_here(py::object X, py::object bins_stats, const py::list& keys, bool sync) {
    py::object index = X.attr("index");
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    std::vector<std::pair<py::object, py::object>> args;
    args.reserve(keys.size());
    for (py::handle key : keys) args.emplace_back(X[key], bins_stats[key]);
    py::array_t<double> block({static_cast<py::ssize_t>(keys.size()), static_cast<py::ssize_t>(n)});
    double* rows = block.mutable_data();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        tvx::with_note(
            [&]() {
                VariableWoe v = variable_woe(args[k].first, args[k].second);
                if (v.codes.size() != n) tvx::raise(PyExc_ValueError, "a column has another length than its table");
                take_woe(v, rows + k * n);
                if (sync) bins_stats[keys[k]] = v.table;
            },
            [&]() { return tvx::msg1("1045", keys[k]); });
    }
    return woe_frame(block, index, keys);
}

}  // namespace

py::tuple x1_woe_codes(py::object column, py::object table, bool sync, py::object path, std::size_t i,
                       std::size_t n_rows) {
    return woe_codes_sent(std::move(column), std::move(table), sync, std::move(path), i, n_rows);
}

py::object trans_woe_value_mp(py::object X, py::object bins_stats, py::object sync_bins, py::object cores) {
    tvx::PooledCall pooled;  // a daemon thread's call stops as the interpreter exits
    X = tvx::decimal_values(X, tvx::no_column);
    py::list keys(bins_stats);
    const bool sync = tvx::py_truthy(sync_bins);
    const long size = pool_size(cores, 1);
    const py::ssize_t cells = table_cells(X, keys.size());
    if (tvx::none_replaced("tavix.Bins", {"_x1trans_woe_value"}) && !works_in_process(size, cells)) {
        if (pool_forks() && !kept_pool_serves(size)) {
            if (!woe_pool_pays(cells, keys.size())) {
                tvx::PooledCall::in_process();
                return trans_woe_value_here(X, bins_stats, keys, sync);
            }
            return trans_woe_value_forked(X, bins_stats, keys, sync, size);
        }
        if (!kept_pool_serves(size) && tvx::py_truthy(tvx::module_attr("tavix._pools", "packs")(bins_attr("Pool")))) {
            // Workers not forked from here start sooner than forked ones, but their pool still
            // costs more than the work it shares below the same size.
            if (!woe_pool_pays(cells, keys.size())) {
                tvx::PooledCall::in_process();
                return trans_woe_value_here(X, bins_stats, keys, sync);
            }
            return trans_woe_value_served(X, bins_stats, keys, sync, size);
        }
        return trans_woe_value_sent(X, bins_stats, keys, sync, size);
    }
    std::vector<py::object> series(keys.size());
    run_sent_woe_tasks(X, bins_stats, keys, sync, size, [&](std::size_t i, py::object s) { series[i] = s; });
    return join_columns(keys, series);
}

}  // namespace tvx::bins
