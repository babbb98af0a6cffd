// The bin-statistics table of every binned variable of a data table (get_bins_stats), and the
// WOE and IV part of one bin (_calc_woe, _calc_iv). Rows meet bins once, through the cut or the
// category lookup; the sums per bin run in the native kernels on integer codes.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "bins.hpp"
#include "kernels/bins_stats.hpp"
#include "pyhelpers.hpp"
#include "tables.hpp"
#include "weights.hpp"

namespace tvx::bins {

namespace K = tvx::kernels;

double calc_woe(double bin_event, double all_event, double bin_unevent, double all_unevent) {
    auto nz = [](double v) { return v == 0.0 ? 0.001 : v; };
    double ratio = (nz(bin_event) / nz(all_event)) / (nz(bin_unevent) / nz(all_unevent));
    // ln of a negative ratio (a negative count) is not a number, never an error.
    return ratio < 0.0 ? std::nan("") : std::log(ratio);
}

double calc_iv(double bin_event, double all_event, double bin_unevent, double all_unevent) {
    auto nz = [](double v) { return v == 0.0 ? 0.001 : v; };
    double be = nz(bin_event), ae = nz(all_event), bu = nz(bin_unevent), au = nz(all_unevent);
    return (be / ae - bu / au) * calc_woe(be, ae, bu, au);
}

namespace {

py::object pandas() { return py::module_::import("pandas"); }

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Whole-number quantities as integers; a quantity that is not finite keeps the float column.
py::object quantity_column(const std::vector<double>& q) {
    for (double v : q)
        if (!std::isfinite(v)) return to_array(q);
    std::vector<std::int64_t> ints(q.size());
    for (std::size_t k = 0; k < q.size(); ++k) ints[k] = static_cast<std::int64_t>(q[k]);
    return to_array(ints);
}

py::object object_column(const std::vector<py::object>& items) {
    py::object np = py::module_::import("numpy");
    py::object builtins_object = py::module_::import("builtins").attr("object");
    py::array arr = np.attr("empty")(items.size(), py::arg("dtype") = builtins_object);
    for (std::size_t k = 0; k < items.size(); ++k) arr[py::int_(k)] = items[k];
    return tvx::object_series(arr);
}

// The recoded target of the rows of `index`, as float64 (NaN for a missing target): unchanged
// without a mapping or with unevent 0 / event 1, otherwise each distinct present value through
// trans_y. Missing targets stay missing: they count in no bin.
py::array_t<double> recoded_target(py::handle y, py::handle index, py::handle y_label) {
    bool unchanged = y_label.is_none();
    if (!unchanged) {
        unchanged = py_equal(y_label[py::str("unevent")], py::int_(0)) && py_equal(y_label[py::str("event")], py::int_(1));
    }
    if (unchanged) return aligned_floats(y, index);
    py::object series = tvx::module_attr("tavix.Tool", "to_series")(y, "__y", index);
    py::tuple fact = pandas().attr("factorize")(series, py::arg("use_na_sentinel") = true);
    py::array_t<std::int64_t> codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
    py::object uniques = fact[1];
    py::object trans_y = bins_attr("trans_y");
    std::vector<double> mapped;
    for (py::handle u : uniques) mapped.push_back(py::float_(trans_y(u, py::arg("y_label") = y_label)).cast<double>());
    const std::size_t n = static_cast<std::size_t>(codes.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    const std::int64_t* c = codes.data();
    double* o = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) o[i] = c[i] < 0 ? std::nan("") : mapped[static_cast<std::size_t>(c[i])];
    return out;
}

// Positions 0..n-1 ordered stably by sort_label of the bins, intervals by their bounds whatever
// their brackets (a number and a text key meeting fail as Python's sort does).
std::vector<std::size_t> order_by_sort_label(const std::vector<py::object>& bins) {
    return tvx::interval_order(bins, bins_attr("sort_label"), false);
}

// One variable's rows labelled and coded: the cut for numeric bins, the category lookup for
// categorical ones. `list` may be replaced by the cut's list (write-back is the caller's).
struct Labelled {
    LabelCodes codes;
    bool changed = false;
    py::object new_list;
};

Labelled label_column(py::handle column, py::handle list, bool categorical) {
    Labelled out;
    if (categorical) {
        py::list bins_list(py::reinterpret_borrow<py::object>(list));
        py::object index_fn = tvx::module_attr("tavix.Category", "_cate_to_cateBin_index");
        py::array_t<std::int64_t> pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index_fn(column, bins_list));
        out.codes = codes_from_positions(pos, bins_list);
        return out;
    }
    // The cut's own codes where cut_by_bins is Cutter's; no per-row label is made.
    LabelledCut cut = cut_label_codes(column, list);
    out.codes = std::move(cut.labels);
    out.changed = cut.changed;
    out.new_list = cut.new_bins;
    return out;
}

// Table rows in the order of `order`, numbered from 1.
py::object finish_table(py::dict columns, const std::vector<std::size_t>& order, std::size_t n_rows) {
    py::object df = pandas().attr("DataFrame")(columns);
    tvx::object_labels(df);
    if (n_rows) {
        py::list take;
        for (std::size_t k : order) take.append(k);
        df = df.attr("iloc")[take];
    }
    df.attr("index") = pandas().attr("RangeIndex")(1, order.size() + 1);
    return df;
}

}  // namespace

py::object get_bins_stats(py::object X, py::object y, py::object bins, py::object weight, py::object sync_bins,
                          py::object y_label) {
    X = tvx::decimal_values(X, tvx::no_column);
    y = tvx::target_or_weight_numbers(y);
    check_two_classes(y, y_label, "y");
    weight = tvx::target_or_weight_numbers(weight);
    tvx::check_weight_sets(weight, "weight");
    py::object pd = pandas();
    py::object index = X.attr("index");
    if (weight.is_none()) weight = pd.attr("Series")(1, py::arg("index") = index);
    weight.attr("name") = "__weight";
    py::array_t<double> w = aligned_floats(weight, index);
    const std::size_t n = static_cast<std::size_t>(w.size());
    const bool has_target = !y.is_none();

    // Totals that every variable shares. Shares, rates, WOE and IV come from the unrounded
    // weighted sums, so a constant factor on the weights changes none of them; "Quantity" alone
    // shows the count rounded per weight value. With whole weights both are the same numbers.
    double T = 0.0, E = 0.0, U = 0.0;
    // A data set of one class (no events, or no non-events, among the rows with a target) has no
    // share of the missing class to compare with: its WOE and IV are undefined, not numbers built
    // on the 0.001 that stands in for a zero count in one bin.
    bool one_class = false;
    py::array_t<double> target;
    {
        std::vector<std::int32_t> zeros(n, 0);
        if (has_target) {
            target = recoded_target(y, index, y_label);
            K::TargetSums all;
            {
                tvx::GilReleased nogil;
                all = K::target_sums_by_code(zeros.data(), w.data(), target.data(), n, 1);
            }
            T = all.total_weight;
            E = all.total_event;
            U = all.total_unevent;
            one_class = E == 0.0 || (!all.unevent.empty() && all.unevent[0] == 0.0);
        }
    }

    py::object L_bins = label("Bins"), L_qty = label("Quantity"), L_distr = label("Distribution");
    py::dict result;
    for (py::handle col : X.attr("columns")) {
        if (!bins.contains(col)) continue;
        py::object list = bins[col];
        if (list.is_none()) continue;
        bool categorical = !is_cate_bins(list).is_none();
        py::object column = X[col];
        Labelled lab = label_column(column, list, categorical);
        if (!categorical && tvx::py_truthy(sync_bins) && lab.changed) {
            bins[col] = lab.new_list;
            list = lab.new_list;
        }
        const std::size_t n_codes = lab.codes.texts.size();
        const std::int32_t* codes = lab.codes.codes.data();

        py::dict columns;
        std::vector<std::size_t> rows;  // codes that make rows, in counting order
        std::vector<py::object> row_bins;
        std::vector<double> event_rate;

        if (!has_target) {
            std::vector<double> sums(n_codes, 0.0);
            double total = 0.0;
            {
                tvx::GilReleased nogil;
                K::weight_sums_by_code(codes, w.data(), n, n_codes, sums.data(), total);
            }
            // The weighted value counts decide the order and the shares; they see every bin once,
            // with its weight, in the order the bins first appear.
            py::list texts;
            for (const auto& t : lab.codes.texts) texts.append(t);
            py::object counted = bins_attr("value_counts_weight")(
                pd.attr("Series")(texts, py::arg("dtype") = "object"), pd.attr("Series")(to_array(sums)));
            py::tuple pair = py::reinterpret_borrow<py::tuple>(counted);
            py::dict code_of_text;
            for (std::size_t c = 0; c < n_codes; ++c) code_of_text[lab.codes.texts[c]] = c;
            std::vector<double> qty, distr;
            py::list counts_index = pair[0].attr("index").attr("tolist")();
            py::list counts = pair[0].attr("tolist")();
            py::list shares = pair[1].attr("tolist")();
            for (std::size_t k = 0; k < counts_index.size(); ++k) {
                std::size_t c = code_of_text[counts_index[k]].cast<std::size_t>();
                rows.push_back(c);
                row_bins.push_back(copy_bin(lab.codes.bins[c]));
                qty.push_back(std::trunc(counts[k].cast<double>()));
                distr.push_back(tvx::np_around(shares[k].cast<double>(), 4));
            }
            columns[L_bins] = object_column(row_bins);
            columns[L_qty] = quantity_column(qty);
            columns[L_distr] = to_array(distr);
        } else {
            K::TargetSums sums;
            {
                tvx::GilReleased nogil;
                sums = K::target_sums_by_code(codes, w.data(), target.data(), n, n_codes);
            }
            for (std::size_t c = 0; c < n_codes; ++c)
                if (sums.present[c]) rows.push_back(c);
            // Counting order: ascending by label text, as Python orders texts.
            std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
                return tvx::py_compare(lab.codes.texts[a], lab.codes.texts[b], Py_LT);
            });
            std::vector<double> qty, distr, unevent, event, woe;
            double iv = 0.0;
            for (std::size_t c : rows) {
                double q = sums.quantity[c], e = sums.event[c], weighted = sums.weight[c];
                double rate = e / (weighted == 0.0 ? 0.0001 : weighted);
                double u = sums.unevent[c];
                row_bins.push_back(copy_bin(lab.codes.bins[c]));
                qty.push_back(q);
                distr.push_back(tvx::np_around(weighted / T, 4));
                unevent.push_back(u);
                event.push_back(e);
                event_rate.push_back(tvx::np_around(rate, 4));
                if (one_class) {
                    woe.push_back(std::nan(""));
                    continue;
                }
                woe.push_back(tvx::np_around(calc_woe(e, E, u, U), 4));
                double part = calc_iv(e, E, u, U);
                if (std::isfinite(part)) iv += part;
            }
            std::vector<double> ivs(rows.size(), one_class ? std::nan("") : tvx::np_around(iv, 4));
            columns[L_bins] = object_column(row_bins);
            columns[L_qty] = quantity_column(qty);
            columns[L_distr] = to_array(distr);
            columns[label("Unevent")] = to_array(unevent);
            columns[label("Event")] = to_array(event);
            columns[label("Event rate")] = to_array(event_rate);
            columns[py::str("woe")] = to_array(woe);
            columns[py::str("IV")] = to_array(ivs);
        }

        // Final row order; the categorical test is made again on the (possibly written back) list.
        std::vector<std::size_t> order(rows.size());
        std::iota(order.begin(), order.end(), 0);
        bool categorical_now = !is_cate_bins(bins[col]).is_none();
        if (categorical_now) {
            if (has_target)
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::size_t a, std::size_t b) { return event_rate[a] < event_rate[b]; });
        } else {
            order = order_by_sort_label(row_bins);
        }
        result[col] = finish_table(columns, order, rows.size());
    }
    return std::move(result);
}

}  // namespace tvx::bins
