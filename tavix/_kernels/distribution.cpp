#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "kernels/value_runs.hpp"

namespace py = pybind11;

void bind_distribution(py::module_& m) {
    m.def(
        "group_sums",
        [](py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes,
           py::array_t<double, py::array::c_style | py::array::forcecast> weights, std::size_t groups) {
            if (codes.size() != weights.size()) throw py::value_error("codes and weights differ in length");
            py::array_t<double> sums(static_cast<py::ssize_t>(groups));
            {
                py::gil_scoped_release nogil;
                tvx::kernels::compensated_group_sums(codes.data(), weights.data(),
                                                     static_cast<std::size_t>(codes.size()), groups,
                                                     sums.mutable_data());
            }
            return sums;
        },
        py::arg("codes"), py::arg("weights"), py::arg("groups"),
        "Per group code, the compensated sum of its weights in row order (NaN weights skipped).");
}
