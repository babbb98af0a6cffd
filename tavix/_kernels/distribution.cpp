/*
 * Registers the distribution kernels on the Python module. Each binding checks that its numpy
 * inputs agree in length and passes their raw buffers to a tvx::kernels function. It then turns
 * the result back into a numpy array, a float or None. group_sums and class_weights_by_score run
 * their kernels with the GIL released, since the forcecast arrays stay alive and contiguous for
 * the whole call. Vectors built by a kernel reach numpy through owned_array, which avoids a second
 * copy.
 */
#include <pybind11/numpy.h>

#include <utility>
#include <vector>

#include "bindings.hpp"
#include "kernels/ks_finish.hpp"
#include "kernels/numpy_sum.hpp"
#include "kernels/score_classes.hpp"
#include "kernels/value_runs.hpp"

namespace py = pybind11;

namespace {
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The vector's values as a numpy array that owns them: no second copy of a result as long as the
// rows it counts.
py::array_t<double> owned_array(std::vector<double>&& values) {
    // An empty result gets a fresh zero-length array, so no capsule is made for an empty buffer.
    if (values.empty()) return py::array_t<double>(0);
    // The vector moves to the heap so that its buffer outlives this call. The capsule's destructor
    // is the only place that deletes it.
    auto* kept = new std::vector<double>(std::move(values));
    py::capsule owner(kept, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    // The array views kept's buffer and holds the capsule as its base. The vector is freed only
    // once numpy drops the last reference to the array.
    return py::array_t<double>(static_cast<py::ssize_t>(kept->size()), kept->data(), owner);
}
}  // namespace

void bind_distribution(py::module_& m) {
    m.def(
        "group_sums",
        [](py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes,
           Doubles weights, std::size_t groups) {
            // Sizes are element counts, and a mismatch raises before the output array is
            // allocated.
            if (codes.size() != weights.size()) throw py::value_error("codes and weights differ in length");
            // There is one output slot per group, and the kernel writes them all through
            // mutable_data.
            py::array_t<double> sums(static_cast<py::ssize_t>(groups));
            {
                // Releasing the GIL is possible here because the kernel only reads and writes the
                // raw buffers taken before this scope.
                py::gil_scoped_release nogil;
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
            // A false return means the kernel left the value to the scorer and ks was not set, so
            // None is returned.
            if (!tvx::kernels::ks_of_class_weights(pos.data(), neg.data(), static_cast<std::size_t>(pos.size()), ks))
                return py::object(py::none());
            return py::object(py::float_(ks));
        },
        py::arg("pos"), py::arg("neg"),
        "KS from the event and non-event weights per score as the native code finishes it; None where it "
        "leaves the finish to the scorer (a weight, a sum or a gap not finite).");

    m.def(
        "class_weights_by_score",
        [](Doubles scores, Doubles truths, py::object weights) {
            if (scores.size() != truths.size()) throw py::value_error("scores and truths differ in length");
            Doubles w;
            // When weights is None, w stays an empty array and is never read.
            if (!weights.is_none()) {
                w = Doubles(weights);
                if (w.size() != scores.size()) throw py::value_error("weights and scores differ in length");
            }
            std::vector<double> pos, neg;
            {
                py::gil_scoped_release nogil;
                // A null weight pointer is how the kernel is told to count every row as 1.
                tvx::kernels::class_weights_by_score(scores.data(), truths.data(), weights.is_none() ? nullptr : w.data(),
                                                     static_cast<std::size_t>(scores.size()), pos, neg);
            }
            // Both vectors are moved into numpy arrays, so the tuple holds the kernel's own
            // buffers.
            return py::make_tuple(owned_array(std::move(pos)), owned_array(std::move(neg)));
        },
        py::arg("scores"), py::arg("truths"), py::arg("weights") = py::none(),
        "Per distinct score ascending (NaN last, as one score): the event weight (truth 1) and the other "
        "rows' weight, each summed in row order; weights None counts every row 1.");
}
