/*
 * Computes the length of a numpy-style arange and flags the codes that lie on it, and turns a bin
 * label list into hash lookups from member text and member number to the earliest element naming
 * them. build fills a table once; mark_number_spellings prepares a column's distinct values so
 * that a text spelling a number no other text spells can fall back to numeric matching;
 * find_cate_bins then resolves each value through find, which keeps the lowest matching position
 * and falls back to the wildcard element.
 */
#include "category_bins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx::kernels {

bool arange_length(double start, double stop, double step, std::int64_t& length) {
    // The count is the ceiling of the span over the step: start 0, stop 5, step 2 gives ceil(2.5)
    // = 3 values (0, 2, 4); a zero step yields an infinite or nan quotient and so false.
    double span = std::ceil((stop - start) / step);
    if (!std::isfinite(span)) return false;
    if (span <= 0) {
        length = 0;
    } else if (span >= 9.2e18) {
        // Spans from 9.2e18 up are clamped, since casting them to int64 would overflow.
        length = std::numeric_limits<std::int64_t>::max();
    } else {
        length = static_cast<std::int64_t>(span);
    }
    return true;
}

bool select_codes_in_range(double start, double stop, double step, const double* codes, std::size_t n,
                           std::uint8_t* selected) {
    std::int64_t length = 0;
    if (!arange_length(start, stop, step, length)) return false;
    for (std::size_t k = 0; k < n; ++k) {
        selected[k] = 0;
        double c = codes[k];
        if (length == 0 || !std::isfinite(c)) continue;
        double place = (c - start) / step;
        // The index must be whole, non-negative and below length; the negated test also rejects a
        // nan place, e.g. from an infinite start or step.
        if (!(place >= 0) || place != std::floor(place) || place >= static_cast<double>(length)) continue;
        // Rebuilding the value from the index and comparing exactly keeps out codes whose quotient
        // only rounds to a whole index.
        if (start + place * step == c) selected[k] = 1;
    }
    return true;
}

CateBinTable CateBinTable::build(const std::vector<std::vector<CateLabel>>& elements, const std::string& wild,
                                 bool has_wild) {
    CateBinTable t;
    t.n_elements_ = elements.size();
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const auto pos = static_cast<std::int64_t>(e);
        for (const CateLabel& label : elements[e]) {
            // Only the lowest element that claims the missing value is kept.
            if (label.claims_missing && t.first_none_ < 0) t.first_none_ = pos;
            for (const std::string& m : label.members) {
                t.first_by_text_.emplace(m, pos);  // keeps the first element naming the text
                double v;
                // -0.0 is folded into 0.0 so both land on one key; emplace keeps the earlier
                // position because elements are visited in order.
                if (read_number(m, v) && !std::isnan(v)) t.first_by_number_.emplace(v == 0.0 ? 0.0 : v, pos);
                if (has_wild && t.first_wild_ < 0 && m == wild) t.first_wild_ = pos;
            }
        }
    }
    return t;
}

std::int64_t CateBinTable::find(const CateValue& v) const {
    std::int64_t best = -1;
    auto consider = [&best](std::int64_t pos) {
        if (pos >= 0 && (best < 0 || pos < best)) best = pos;
    };
    if (v.missing) {
        // a missing value is no category: its text ("None", "nan") names none
        return first_none_ >= 0 ? first_none_ : first_wild_;
    }
    auto it = first_by_text_.find(v.text);
    if (it != first_by_text_.end()) consider(it->second);
    // A text spelling a number is looked up by that number only when its own text found nothing.
    if (!v.numeric && v.spells_number && best < 0) {
        auto sit = first_by_number_.find(v.number);
        if (sit != first_by_number_.end()) consider(sit->second);
    }
    if (v.numeric && !first_by_number_.empty()) {
        double key;
        bool exact = true;
        if (v.integral) {
            // The range check precedes the cast, since casting a double outside int64 is
            // undefined; 2^53+1 becomes 2^53, casts back unequal and so matches nothing.
            key = static_cast<double>(v.integer);
            // an integer matches a member only when the double holds it exactly, as Python compares
            exact = key >= -9223372036854775808.0 && key < 9223372036854775808.0 &&
                    static_cast<std::int64_t>(key) == v.integer;
        } else {
            key = v.number;
            exact = !std::isnan(key);
        }
        if (exact) {
            auto nit = first_by_number_.find(key == 0.0 ? 0.0 : key);
            if (nit != first_by_number_.end()) consider(nit->second);
        }
    }
    // The wildcard applies only when no named category matched; it may itself be -1.
    if (best < 0) best = first_wild_;
    return best;
}

void mark_number_spellings(CateValue* values, std::size_t n) {
    // The first pass counts the texts spelling each number, the second marks only numbers spelled
    // once: "01" and "1" both read 1.0, count 2, so neither is marked.
    std::unordered_map<double, std::size_t> spellings;
    std::vector<std::uint8_t> spells(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        CateValue& v = values[i];
        if (v.missing || v.numeric || v.is_text == false) continue;
        double x;
        if (!read_number(v.text, x) || !std::isfinite(x)) continue;
        spells[i] = 1;
        // -0.0 is folded into 0.0 so it counts with 0.0 and matches the table's folded key.
        v.number = x == 0.0 ? 0.0 : x;
        ++spellings[v.number];
    }
    for (std::size_t i = 0; i < n; ++i)
        values[i].spells_number = spells[i] && spellings[values[i].number] == 1;
}

void find_cate_bins(const CateBinTable& table, const CateValue* values, std::size_t n, std::int64_t* out) {
    // out must hold n entries.
    for (std::size_t i = 0; i < n; ++i) out[i] = table.find(values[i]);
}

}  // namespace tvx::kernels
