/*
 * Checks weights for negative, missing or infinite values and raises one ValueError describing
 * them all. weight_faults_of reads the weights as a contiguous float64 array and counts the faults
 * in a kernel with the GIL released. weight_faults_text turns those counts into message pieces.
 * check_weights joins the two with the caller's name for the weights, and check_weight_sets
 * applies it to a single series or to each entry of a mapping.
 */
#include "weights.hpp"

#include <pybind11/numpy.h>

#include <limits>

#include "pyhelpers.hpp"

namespace tvx {

namespace {

py::str name_of(py::handle weights) {
    // Only objects with a name attribute, such as a series, show their repr'd name; arrays and
    // lists show "-".
    if (py::hasattr(weights, "name")) return py::str(py::repr(weights.attr("name")));
    return py::str("-");
}

}  // namespace

kernels::WeightFaults weight_faults_of(py::handle weights) {
    py::object np = py::module_::import("numpy");
    py::object values;
    // Series-like objects convert with na_value NaN, so a missing value of a nullable series is
    // counted as missing rather than failing the conversion.
    if (py::hasattr(weights, "to_numpy") && py::hasattr(weights, "index"))
        values = weights.attr("to_numpy")(py::arg("dtype") = "float64",
                                          py::arg("na_value") = std::numeric_limits<double>::quiet_NaN());
    else
        values = np.attr("asarray")(weights, py::arg("dtype") = "float64");
    // ravel flattens the array, so a 2-d input is checked element by element.
    py::array_t<double, py::array::c_style | py::array::forcecast> w(values.attr("ravel")());
    const double* data = w.data();
    const auto n = static_cast<std::size_t>(w.size());
    // The GIL is released only around the kernel; data stays valid because w lives until the
    // function returns.
    tvx::GilReleased nogil;
    return kernels::weight_faults(data, n);
}

py::str weight_faults_text(const kernels::WeightFaults& f) {
    py::list parts;
    // Each fault kind present adds one piece, so weights with only missing values yield one piece
    // and no separator.
    if (f.negative)
        parts.append(msgn(counted("1632", static_cast<long long>(f.negative)).c_str(),
                          py::make_tuple(f.negative, py::str(float_text(f.first_negative)))));
    if (f.missing) parts.append(msg1(counted("1633", static_cast<long long>(f.missing)).c_str(), py::int_(f.missing)));
    if (f.infinite)
        parts.append(msg1(counted("1634", static_cast<long long>(f.infinite)).c_str(), py::int_(f.infinite)));
    return py::str(", ").attr("join")(parts);
}

void check_weights(py::handle weights, py::handle given) {
    if (weights.is_none()) return;
    kernels::WeightFaults faults =
        with_note([&] { return weight_faults_of(weights); },
                  [&] { return msgn("1635", py::make_tuple(given, name_of(weights))); });
    if (faults.any())
        raise(PyExc_ValueError, msgn("1631", py::make_tuple(given, name_of(weights), weight_faults_text(faults))));
}

void check_weight_sets(py::handle weights, const char* parameter) {
    if (weights.is_none()) return;
    // Each dict entry is named parameter[repr(key)], e.g. weight_dats['train']; a None entry
    // passes through check_weights' early return.
    if (!PyDict_Check(weights.ptr())) {
        check_weights(weights, py::str(parameter));
        return;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(weights)) {
        py::str given = py::str("{}[{}]").format(py::str(parameter), py::repr(item.first));
        check_weights(item.second, given);
    }
}

}  // namespace tvx
