// Special values, decimals and the heaviest-path search for the Python siblings (Tool, Lattice):
// the same kernels the Cutter module runs, so there is one matcher and one group parser.
#include <pybind11/numpy.h>

#include "pyhelpers.hpp"
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "kernels/lattice_path.hpp"
#include "kernels/round_precision.hpp"
#include "special_values_py.hpp"

namespace py = pybind11;

// Registers the special-value, decimals and lattice kernels on the `_kernels` module; the module
// body calls it once, before the category and distribution bindings.
void bind_special_values(py::module_& m) {
    m.def("parse_spec_group", &tvx::spec_group_members, py::arg("label"),
          "Members of a special-value group label, literals only; None stands for missing values.");

    m.def("spec_mask", [](py::handle values, py::handle spec_value) {
        tvx::kernels::SpecMatcher matcher = tvx::spec_matcher(spec_value);
        tvx::ColumnCells col = tvx::read_column(values);
        // One code per cell of the column; a code of 0 or more names the group that claims the
        // cell, a negative one means no group does, which is what the mask below turns into True
        // or False.
        std::vector<std::int32_t> codes = tvx::spec_codes(col, matcher);
        py::array_t<bool> mask(static_cast<py::ssize_t>(codes.size()));
        bool* out = mask.mutable_data();
        for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] >= 0;
        return mask;
    }, py::arg("values"), py::arg("spec_value"), "True for every value that a group of the list claims.");

    m.def("spec_claims_missing", [](py::handle spec_value) {
        // A group that holds missing values has a position of 0 or more, so this is True only when
        // the list names such a group.
        return tvx::spec_matcher(spec_value).missing_group() >= 0;
    }, py::arg("spec_value"));

    m.def("has_missing", [](py::handle values) { return tvx::has_missing(tvx::read_column(values)); },
          py::arg("values"));

    m.def("is_spec_value", [](py::handle value, py::handle spec_value) {
        tvx::kernels::SpecMatcher matcher = tvx::spec_matcher(spec_value);
        tvx::kernels::SpecCell cell = tvx::cell_of(value, tvx::is_missing_scalar(value));
        // A text value also counts when its spelling matches a member of a group, not only when
        // group_of places its parsed cell.
        return matcher.group_of(cell) >= 0 ||
               (cell.kind == tvx::kernels::SpecCell::Text && matcher.group_of_spelling(cell.text) >= 0);
    }, py::arg("value"), py::arg("spec_value"));

    m.def("decimals_of", &tvx::kernels::decimals_of, py::arg("x"));

    m.def("heaviest_dag_path", [](std::size_t n_nodes, std::vector<std::size_t> from, std::vector<std::size_t> to,
                                  std::vector<double> weight) {
        tvx::kernels::LatticeResult r;
        {
            // The interpreter lock is released during the search, which reads only the C++ vectors
            // pybind11 converted from the arguments.
            tvx::GilReleased nogil;
            r = tvx::kernels::heaviest_dag_path(n_nodes, from, to, weight);
        }
        // Returned to Python as the tuple (done, path).
        return py::make_tuple(r.done, r.path);
    }, py::arg("n_nodes"), py::arg("from_nodes"), py::arg("to_nodes"), py::arg("weights"));
}
