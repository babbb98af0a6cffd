/*
 * Splits interval labels into brackets and bounds, and matches each label of a list to the earlier
 * label it stands for. earlier_label_of indexes the earlier labels by trimmed text and collects
 * their distinct intervals. It then tries each own label by exact text first, and by same_widened
 * only when that fails.
 */
#include "widened_labels.hpp"

#include <unordered_map>
#include <unordered_set>

#include "cut_number.hpp"

namespace tvx::kernels {

namespace {

std::string_view trimmed(std::string_view s) {
    const char* blanks = " \t\n\r\f\v";
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const std::size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

bool interval_parts(std::string_view label, IntervalParts& out) {
    const std::string_view t = trimmed(label);
    if (t.size() < 3 || (t.front() != '[' && t.front() != '(') || (t.back() != ']' && t.back() != ')')) return false;
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos || comma + 1 > t.size() - 1) return false;
    IntervalParts p;
    p.first = t.front();
    p.last = t.back();
    // The parts are built in p, so out is left untouched unless both bounds read as numbers.
    if (!read_number(t.substr(1, comma - 1), p.lo)) return false;
    if (!read_number(t.substr(comma + 1, t.size() - comma - 2), p.hi)) return false;
    out = p;
    return true;
}

bool same_widened(const IntervalParts& a, const IntervalParts& b, bool only_intervals) {
    // Both open with '[', and the closing bracket and upper bound agree: only the first bound
    // moved. For example, [0, 5) matches [-1, 5), but (0, 5) does not.
    if (a.first == '[' && b.first == '[' && a.last == b.last && a.hi == b.hi) return true;
    if (a.last == ']' && b.last == ']' && a.first == b.first && a.lo == b.lo) return true;
    // Two fully closed intervals match whatever their bounds, but only when each is the single
    // interval of its list.
    return only_intervals && a.first == '[' && b.first == '[' && a.last == ']' && b.last == ']';
}

std::vector<std::ptrdiff_t> earlier_label_of(const std::vector<std::string>& own,
                                             const std::vector<std::string>& earlier) {
    std::unordered_map<std::string_view, std::ptrdiff_t> at;
    std::vector<std::pair<std::ptrdiff_t, IntervalParts>> intervals;
    std::unordered_set<std::string_view> earlier_texts;
    for (std::size_t k = 0; k < earlier.size(); ++k) {
        const std::string_view text = trimmed(earlier[k]);
        // For a repeated text, emplace keeps the first position, so an exact match gives the first
        // equal label.
        at.emplace(text, static_cast<std::ptrdiff_t>(k));
        IntervalParts p;
        // A repeated interval text enters intervals once; otherwise n_found would reach 2 and the
        // match would be refused.
        if (interval_parts(text, p) && earlier_texts.insert(text).second)
            intervals.emplace_back(static_cast<std::ptrdiff_t>(k), p);
    }
    std::unordered_set<std::string_view> own_intervals;
    for (const std::string& label : own) {
        IntervalParts p;
        if (interval_parts(label, p)) own_intervals.insert(trimmed(label));
    }
    const bool only = intervals.size() == 1 && own_intervals.size() == 1;
    std::vector<std::ptrdiff_t> out(own.size(), -1);
    for (std::size_t i = 0; i < own.size(); ++i) {
        const std::string_view text = trimmed(own[i]);
        auto same = at.find(text);
        if (same != at.end()) {
            out[i] = same->second;
            continue;
        }
        IntervalParts p;
        if (!interval_parts(text, p)) continue;
        std::ptrdiff_t found = -1;
        int n_found = 0;
        for (const auto& [k, q] : intervals) {
            if (same_widened(p, q, only)) {
                found = k;
                ++n_found;
            }
        }
        // Zero candidates, or several, leave -1, so an ambiguous label is never matched.
        if (n_found == 1) out[i] = found;
    }
    return out;
}

}  // namespace tvx::kernels
