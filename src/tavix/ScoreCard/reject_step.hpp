// Step 11 of the modelling flow: the reject inference, driven by RefusalFlow.CardRej.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

// Binds CardFlow.do_reject.
void define_do_reject(pybind11::object cls);

}  // namespace tvx::scorecard
