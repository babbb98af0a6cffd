// The WOE transformation: one variable (_x1trans_woe_value), every variable of a bin-statistics
// map in the calling process (trans_woe_value) or in a pool of worker processes
// (trans_woe_value_mp). No statistic is recomputed; only a numeric variable's labels are brought
// in line with the data.
#include <pybind11/numpy.h>

#include <vector>

#include "bins.hpp"
#include "kernels/bins_stats.hpp"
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

// Row positions of the table in bin order: bins sorted stably by sort_label, and for each the
// rows whose bin equals it under eq_bin.
py::list bin_order(const py::list& bins) {
    py::object sort_label = bins_attr("sort_label");
    py::object eq_bin = bins_attr("eq_bin");
    py::list keys;
    for (py::handle b : bins) keys.append(sort_label(b));
    py::object builtins = py::module_::import("builtins");
    py::list sorted = builtins.attr("sorted")(builtins.attr("range")(bins.size()), py::arg("key") = keys.attr("__getitem__"));
    py::list order;
    for (py::handle k : sorted) {
        py::object bin = bins[k];
        for (std::size_t j = 0; j < bins.size(); ++j)
            if (tvx::py_truthy(eq_bin(bins[j], bin))) order.append(j);
    }
    return order;
}

}  // namespace

py::tuple x1_trans_woe_value(py::object x, py::object bins_stat) {
    py::object L_bins = label("Bins");
    // A working copy with its own combine bins: the cut may widen a member in place.
    py::object table = bins_stat.attr("copy")();
    py::list bins;
    for (py::handle b : table[L_bins]) bins.append(copy_bin(b));
    set_bins_column(table, L_bins, bins);

    LabelCodes lab;
    if (!is_cate_bins(bins).is_none()) {
        py::object index_fn = tvx::module_attr("tavix.Category", "_cate_to_cateBin_index");
        auto pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index_fn(x, bins));
        lab = codes_from_positions(pos, bins);
    } else {
        table = table.attr("iloc")[bin_order(bins)];
        bins = py::list(table[L_bins]);
        py::tuple cut = bins_attr("cut_by_bins")(x, table[L_bins]);
        lab = codes_from_labels(cut[0]);
        py::list new_list(cut[2]);
        if (tvx::py_truthy(cut[1])) {
            const std::size_t rows = bins.size();
            if (new_list.size() == rows) {
                bins = new_list;
                set_bins_column(table, L_bins, bins);
            } else if (new_list.size() == rows + 1) {
                // Missing values no group claims join the first bin of the largest event rate.
                py::object appended = new_list[rows];
                bins = py::list(new_list[py::slice(0, static_cast<py::ssize_t>(rows), 1)]);
                py::list rates(table[label("Event rate")]);
                py::object top = table[label("Event rate")].attr("max")();
                std::ptrdiff_t chosen = -1;
                for (std::size_t k = 0; k < rates.size(); ++k)
                    if (py_equal(rates[k], top)) {
                        chosen = static_cast<std::ptrdiff_t>(k);
                        break;
                    }
                if (chosen >= 0) {
                    py::object old_bin = bins[chosen];
                    py::list merged;
                    if (PyList_Check(old_bin.ptr())) {
                        for (py::handle m : old_bin) merged.append(m);
                    } else {
                        merged.append(old_bin);
                    }
                    merged.append(appended);
                    py::str merged_text = label_text(merged);
                    py::str old_text = label_text(old_bin), appended_text = label_text(appended);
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
    const std::size_t n = lab.codes.size();
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    {
        double* o = out.mutable_data();
        const std::int32_t* codes = lab.codes.data();
        const double* table_woe = per_code.data();
        py::gil_scoped_release nogil;
        tvx::kernels::take_by_code(codes, n, table_woe, o);
    }
    py::object series = pandas().attr("Series")(out, py::arg("index") = x.attr("index"), py::arg("name") = x.attr("name"));
    return py::make_tuple(series, table);
}

namespace {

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

}  // namespace

py::object trans_woe_value(py::object X, py::object bins_stats, py::object sync_bins) {
    py::list keys(bins_stats);
    const bool sync = tvx::py_truthy(sync_bins);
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

py::object trans_woe_value_mp(py::object X, py::object bins_stats, py::object sync_bins, py::object cores) {
    py::list keys(bins_stats);
    const bool sync = tvx::py_truthy(sync_bins);
    std::vector<py::object> series(keys.size());
    run_pooled(
        pool_size(cores, 1), bins_attr("_x1trans_woe_value"), keys, "1045",
        [&](std::size_t i) { return py::make_tuple(X[keys[i]], bins_stats[keys[i]]); },
        [&](std::size_t i, py::object result) {
            py::tuple r = py::reinterpret_borrow<py::tuple>(result);
            series[i] = r[0];
            if (sync) bins_stats[keys[i]] = r[1];
        });
    return join_columns(keys, series);
}

}  // namespace tvx::bins
