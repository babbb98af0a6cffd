// Step 8 of the modelling flow: the stepwise logistic regression on the training WOE table, and
// the merge of its outcome into the filter results.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

// Binds CardFlow.do_model.
void define_do_model(pybind11::object cls);

}  // namespace tvx::scorecard
