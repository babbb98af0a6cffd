/*
 * Python bindings for the distribution kernels: per-group weight sums, numpy-style sums, KS and
 * AUC from per-score class weights, and the per-score class weights themselves. Each binding
 * checks that its arrays have equal lengths before any native read, raising ValueError otherwise,
 * and releases the interpreter lock around the kernel work. The unweighted class_weights_by_score
 * path packs each row into a 64-bit key, sorts the keys with whichever of the radix sort or
 * numpy's sort was timed faster the first time, and counts the sorted items. The weighted path,
 * and any input that score_class_items declines to itemise, goes to the kernel's direct
 * class_weights_by_score.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "pyhelpers.hpp"
#include "kernels/ks_finish.hpp"
#include "kernels/numpy_sum.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/score_classes.hpp"
#include "kernels/value_runs.hpp"

namespace py = pybind11;

namespace {
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

using tvx::owned_array;

// Sorting score keys: the kernels' radix sort, or numpy's sort where that is the faster one (it
// sorts 64-bit integers with vector instructions on the processors and numpy versions that have
// them, several times faster than a radix sort; elsewhere it is a comparison sort, several times
// slower). Both give the one ascending order of the keys, so the choice moves no result: it is made
// once, by sorting the first long key list both ways.
constexpr std::size_t kChooseAtKeys = std::size_t{1} << 16;
// -1 means not measured yet, 0 means use the radix sort, and 1 means use numpy. The value is
// shared by all calls. If two calls race, both measure and store, and either stored value gives
// the same sorted keys.
std::atomic<int> numpy_sorts_faster{-1};

// steady_clock does not jump when the system clock is changed, so the difference is the elapsed
// work time.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts the keys ascending in place: numpy lets go of the interpreter while it sorts; the radix
// sort runs without it.
void sort_keys_by(bool numpy, py::array_t<std::uint64_t>& keys) {
    // numpy's sort method sorts the array in place.
    if (numpy) {
        keys.attr("sort")();
        return;
    }
    // The pointer and size are read while the lock is still held. The radix sort then works on the
    // buffer without the interpreter.
    std::uint64_t* k = keys.mutable_data();
    const std::size_t n = static_cast<std::size_t>(keys.size());
    tvx::GilReleased nogil;
    tvx::kernels::sort_keys(k, n);
}

// Called with the interpreter lock held.
void sort_score_keys(py::array_t<std::uint64_t>& keys) {
    int choice = numpy_sorts_faster.load();
    // Until a list of at least kChooseAtKeys (65536) keys arrives, shorter lists use the radix
    // sort, because -1 is not 1.
    if (choice < 0 && static_cast<std::size_t>(keys.size()) >= kChooseAtKeys) {
        // The copy is sorted only to time the radix sort and is then discarded. `keys` itself gets
        // the timed numpy sort, so the measuring call still leaves its keys sorted exactly once.
        py::array_t<std::uint64_t> copy(keys.size());
        std::copy(keys.data(), keys.data() + keys.size(), copy.mutable_data());
        const double radix = seconds_of([&] { sort_keys_by(false, copy); });
        const double numpy = seconds_of([&] { sort_keys_by(true, keys); });
        numpy_sorts_faster.store(numpy < radix ? 1 : 0);
        return;
    }
    sort_keys_by(choice == 1, keys);
}

}  // namespace

void bind_distribution(py::module_& m) {
    m.def(
        "group_sums",
        [](py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes,
           Doubles weights, std::size_t groups) {
            if (codes.size() != weights.size()) throw py::value_error("codes and weights differ in length");
            // One output slot per group, which the kernel fills.
            py::array_t<double> sums(static_cast<py::ssize_t>(groups));
            {
                tvx::GilReleased nogil;
                tvx::kernels::compensated_group_sums(codes.data(), weights.data(),
                                                     static_cast<std::size_t>(codes.size()), groups,
                                                     sums.mutable_data());
            }
            return sums;
        },
        py::arg("codes"), py::arg("weights"), py::arg("groups"),
        "Per group code, the compensated sum of its weights in row order (NaN weights skipped).");

    m.def(
        "numpy_sum", [](Doubles a) { return tvx::kernels::numpy_sum(a.data(), static_cast<std::size_t>(a.size())); },
        py::arg("a"), "numpy's sum of a float64 array, as the native code sums.");
    m.def(
        "ks_of_class_weights",
        [](Doubles pos, Doubles neg) {
            if (pos.size() != neg.size()) throw py::value_error("pos and neg differ in length");
            double ks;
            // When the kernel returns false, the result is None and the scorer finishes the KS
            // itself.
            if (!tvx::kernels::ks_of_class_weights(pos.data(), neg.data(), static_cast<std::size_t>(pos.size()), ks))
                return py::object(py::none());
            return py::object(py::float_(ks));
        },
        py::arg("pos"), py::arg("neg"),
        "KS from the event and non-event weights per score as the native code finishes it; None where it "
        "leaves the finish to the scorer (a weight, a sum or a gap not finite).");

    m.def(
        "auc_of_class_weights",
        [](Doubles pos, Doubles neg) {
            if (pos.size() != neg.size()) throw py::value_error("pos and neg differ in length");
            double auc;
            // When the kernel returns false, the result is None and the scorer finishes the AUC
            // itself.
            if (!tvx::kernels::auc_of_class_weights(pos.data(), neg.data(), static_cast<std::size_t>(pos.size()),
                                                    auc))
                return py::object(py::none());
            return py::object(py::float_(auc));
        },
        py::arg("pos"), py::arg("neg"),
        "AUC from the event and non-event weights per score as the native code finishes it; None where it "
        "leaves the finish to the scorer (a weight, a sum or a term not finite).");

    m.def(
        "class_weights_by_score",
        [](Doubles scores, Doubles truths, py::object weights) {
            if (scores.size() != truths.size()) throw py::value_error("scores and truths differ in length");
            // `w` stays empty unless weights are given. Doubles(weights) forcecasts them to a
            // C-contiguous float64 array.
            Doubles w;
            if (!weights.is_none()) {
                w = Doubles(weights);
                if (w.size() != scores.size()) throw py::value_error("weights and scores differ in length");
            }
            std::vector<double> pos, neg;
            if (weights.is_none()) {
                // Counts: one item per row, its score and class, sorted in the faster of two sorts.
                const std::size_t n = static_cast<std::size_t>(scores.size());
                // One 64-bit item per row, holding its score and class.
                py::array_t<std::uint64_t> items(static_cast<py::ssize_t>(n));
                bool itemised;
                {
                    tvx::GilReleased nogil;
                    itemised = tvx::kernels::score_class_items(scores.data(), truths.data(), n, items.mutable_data());
                }
                if (itemised) {
                    // The keys are sorted under the lock, as sort_score_keys requires, and the
                    // counting then runs without it.
                    sort_score_keys(items);
                    tvx::GilReleased nogil;
                    tvx::kernels::counts_of_sorted_items(items.data(), n, pos, neg);
                } else {
                    // The item buffer is released before the direct pass, which does not use it.
                    items = py::array_t<std::uint64_t>();
                    tvx::GilReleased nogil;
                    tvx::kernels::class_weights_by_score(scores.data(), truths.data(), nullptr, n, pos, neg);
                }
                return py::make_tuple(owned_array(std::move(pos)), owned_array(std::move(neg)));
            }
            {
                tvx::GilReleased nogil;
                // With weights there is no sort choice: the kernel sums each row's weight in row
                // order.
                tvx::kernels::class_weights_by_score(scores.data(), truths.data(), w.data(),
                                                     static_cast<std::size_t>(scores.size()), pos, neg);
            }
            return py::make_tuple(owned_array(std::move(pos)), owned_array(std::move(neg)));
        },
        py::arg("scores"), py::arg("truths"), py::arg("weights") = py::none(),
        "Per distinct score ascending (NaN last, as one score): the event weight (truth 1) and the other "
        "rows' weight, each summed in row order; weights None counts every row 1.");
}
