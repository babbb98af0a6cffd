// A search problem of the optimal-bin path search tests: the per-value tables, the candidate
// nodes (ascending, the end node last), the start and the rules.
#pragma once

#include <vector>

#include "kernels/optbin_search.hpp"

namespace kt {

struct OptProblem {
    std::vector<double> keys, cnt, event, distr;
    double all_event = 0.0, all_unevent = 0.0;
    std::vector<double> nodes;  // ascending, the end node last
    double start = 0.0;
    tvx::kernels::OptBinRules rules;

    tvx::kernels::OptBinTables tables() const {
        tvx::kernels::OptBinTables t;
        t.keys = keys.data();
        t.cnt = cnt.data();
        t.event = event.data();
        t.distr = distr.data();
        t.n = keys.size();
        t.all_event = all_event;
        t.all_unevent = all_unevent;
        return t;
    }
};

}  // namespace kt
