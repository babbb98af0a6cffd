// The one rule by which a bin label that widening changed is matched back to the bin it was.
// Widening a list over a data set moves only an outermost closed bound: the first bound of the
// first interval ("[") or the second bound of the last one ("]"). So an interval label stands for
// an earlier one when the texts are equal, or else when the two differ only at such a bound: the
// other bound, both brackets and the kind of the moved bound agree. An interval that is the only
// one on both sides may have moved at both ends. The statistics of every data set, the stability
// index, the scorer and the flow's relabelling all use this rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::kernels {

struct IntervalParts {
    char first = 0;  // '[' or '('
    double lo = 0.0;
    double hi = 0.0;
    char last = 0;  // ']' or ')'
};

// The parts of an interval label (blanks around it allowed); false when it is none (a group, a
// category bin, a bound that does not read as a number).
bool interval_parts(std::string_view label, IntervalParts& out);

// Whether `a` and `b` can be one bin of one list that widening moved (see above).
bool same_widened(const IntervalParts& a, const IntervalParts& b, bool only_intervals);

// For each label of `own` (labels of one list as a data set holds them), the position in `earlier`
// (the labels of the same list as it was) of the label it stands for: the first equal text, else
// the one interval of `earlier` that it differs from only at a widened bound; -1 when there is no
// such label or more than one. "The only interval" counts the interval labels of both lists.
std::vector<std::ptrdiff_t> earlier_label_of(const std::vector<std::string>& own,
                                             const std::vector<std::string>& earlier);

}  // namespace tvx::kernels
