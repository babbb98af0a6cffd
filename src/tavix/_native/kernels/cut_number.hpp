// Reading a number from a bin-label bound. Grammar: blanks, an optional sign, then either digits
// with an optional point (at least one digit: "5", "5.", ".5") and an optional exponent, or
// inf / infinity / nan in any letter case, then blanks. Anything else (the empty text included)
// does not read. Never evaluates, never accepts hex, underscores or trailing text.
#pragma once

#include <string_view>

namespace tvx::kernels {

// True and the value in `out` when `text` reads as a number.
bool read_number(std::string_view text, double& out);

}  // namespace tvx::kernels
