// Step 10 of the modelling flow: scores every data set with the scorecard, keeps the prediction
// map and writes the model report workbook through the Report writers.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

// Binds CardFlow.do_report.
void define_do_report(pybind11::object cls);

}  // namespace tvx::scorecard
