// Rows whose weight no count, share or fit can use.
#pragma once

#include <cstddef>

namespace tvx::kernels {

// Rows of a weight array that are negative, missing (NaN) or infinite; zero is a valid weight
// (the row counts nowhere). `first_negative`: the first negative weight, for the message.
struct WeightFaults {
    std::size_t negative = 0, missing = 0, infinite = 0;
    double first_negative = 0.0;
    bool any() const { return negative + missing + infinite > 0; }
};

// One pass over the n weights; plain C++, callable without the GIL.
WeightFaults weight_faults(const double* w, std::size_t n);

}  // namespace tvx::kernels
