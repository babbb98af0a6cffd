// The scorecard: points per bin of every model variable, from a fitted stepwise logistic model and
// the training bin statistics. Built by step 9 of the flow (do_card) and by make_card.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

namespace py = pybind11;

// make_card(base_points, base_event_rate, pdo, clf, bins_stat): a new mapping variable -> points
// table ("Bins", "Points"), in the order of clf.coef_; changes none of its inputs.
py::dict make_card(py::object base_points, py::object base_event_rate, py::object pdo, py::object clf,
                   py::object bins_stat);

// Binds CardFlow.do_card (step 9) on the class; called by the binder of the model steps.
void define_do_card(py::object cls);

}  // namespace tvx::scorecard
