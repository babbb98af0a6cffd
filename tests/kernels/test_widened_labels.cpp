// The rule that matches a widened bin label back to the bin it was: a few cases by hand (the
// Python tests hold it to the plain reference cut on generated lists).
#include <string>
#include <vector>

#include "check.hpp"
#include "kernels/widened_labels.hpp"

namespace {

namespace K = tvx::kernels;
using Labels = std::vector<std::string>;
using At = std::vector<std::ptrdiff_t>;

TEST_CASE(widened_labels_parts) {
    K::IntervalParts p;
    CHECK(K::interval_parts(" [1.5,-inf) ", p));
    CHECK(p.first == '[' && p.lo == 1.5 && p.last == ')' && p.hi < 0);
    CHECK(!K::interval_parts("{-997}", p));
    CHECK(!K::interval_parts("[a,2)", p));
    CHECK(!K::interval_parts("[1;2)", p));
}

TEST_CASE(widened_labels_outer_bounds_only) {
    const Labels before{"[1.0,4.0)", "[4.0,6.0)", "[6.0,10.0]", "{-997}"};
    CHECK((K::earlier_label_of({"[0.5,4.0)", "[6.0,12.0]", "{-997}", "[4.0,6.0)"}, before) == At{0, 2, 3, 1}));
    CHECK((K::earlier_label_of({"[4.0,7.0)", "(0.5,4.0)", "{None}"}, before) == At{-1, -1, -1}));
    CHECK((K::earlier_label_of({"[0,20]"}, {"[1,10]"}) == At{0}));
    CHECK((K::earlier_label_of({"[0,20]", "[20,30]"}, {"[1,10]"}) == At{-1, -1}));
    CHECK((K::earlier_label_of({"[11.0,9)", "[4,0.0]"}, {"[10,9)", "[9,4)", "[4,1]"}) == At{0, 2}));
}

}  // namespace
