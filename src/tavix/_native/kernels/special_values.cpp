/*
 * Reads special-value group labels into literals and matches column values against them.
 * parse_spec_group walks a braced label member by member, decoding quoted texts itself and handing
 * bare tokens to read_bare. SpecMatcher's constructor parses every label into a number table and a
 * text table, each stably sorted so that a binary search finds the earliest group listing a key.
 * Both spec_group_codes overloads fill only rows whose code is still negative, so an earlier claim
 * always stands. The cell overload then gives unclaimed texts a second chance through the number
 * they spell.
 */
#include "kernels/special_values.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "kernels/cut_number.hpp"

namespace tvx::kernels {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad(std::string_view label, const std::string& why) {
    throw SpecLabelError("special-value group " + std::string(label) + ": " + why);
}

SpecLiteral read_bare(std::string_view token, std::string_view label) {
    SpecLiteral lit;
    if (token == "None") return lit;
    if (token == "True" || token == "False") {
        lit.kind = SpecLiteral::Bool;
        lit.number = token == "True" ? 1.0 : 0.0;
        return lit;
    }
    // Signed integer: the digits stay exact for the Python side.
    std::string_view body = token;
    // The sign is stripped only to test the digits; lit.text keeps it, so "-999" gives Int with
    // text "-999" and number -999.0. A lone "+" leaves body empty and ends in bad.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool all_digits = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
        lit.kind = SpecLiteral::Int;
        lit.text = std::string(token);
        lit.number = std::strtod(lit.text.c_str(), nullptr);
        return lit;
    }
    // Decimal or exponent form only: words (inf, nan, names) are not literals of a group.
    if (!body.empty() && (std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
        double v;
        if (read_number(token, v)) {
            lit.kind = SpecLiteral::Float;
            lit.text = std::string(token);
            lit.number = v;
            return lit;
        }
    }
    // bad never returns, so no value is needed after it.
    bad(label, "'" + std::string(token) + "' is not a literal (numbers, None, True, False or quoted texts)");
}

}  // namespace

std::vector<SpecLiteral> parse_spec_group(std::string_view label) {
    std::string_view t = trim(label);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') bad(label, "not enclosed in braces");
    std::string_view body = t.substr(1, t.size() - 2);
    std::vector<SpecLiteral> out;
    std::size_t i = 0, n = body.size();
    auto skip = [&] { while (i < n && is_blank(body[i])) ++i; };
    skip();
    // Braces holding only blanks also give no member.
    if (i >= n) return out;  // "{}"
    while (true) {
        skip();
        if (i >= n) bad(label, "empty member");
        if (body[i] == '\'' || body[i] == '"') {
            char q = body[i++];
            SpecLiteral lit;
            lit.kind = SpecLiteral::Text;
            bool closed = false;
            while (i < n) {
                char c = body[i++];
                // Only the quote character that opened the text closes it; the other kind is kept
                // as text.
                if (c == q) { closed = true; break; }
                // A backslash as the body's last character fails this test, is kept as text, and
                // the loop ends unclosed, so the label is refused.
                if (c == '\\' && i < n) {
                    char e = body[i++];
                    switch (e) {
                        case 'n': lit.text += '\n'; break;
                        case 't': lit.text += '\t'; break;
                        case 'r': lit.text += '\r'; break;
                        case '\\': case '\'': case '"': lit.text += e; break;
                        // An unknown escape keeps both characters, so \x stays as a backslash and
                        // an x.
                        default: lit.text += '\\'; lit.text += e;
                    }
                    continue;
                }
                lit.text += c;
            }
            if (!closed) bad(label, "unbalanced quote");
            out.push_back(std::move(lit));
        } else {
            // A bare member runs to the next comma, since no accepted literal contains one.
            std::size_t j = body.find(',', i);
            if (j == std::string_view::npos) j = n;
            std::string_view token = trim(body.substr(i, j - i));
            if (token.empty()) bad(label, "empty member");
            if (token.find_first_of("'\"") != std::string_view::npos) bad(label, "misplaced quote");
            out.push_back(read_bare(token, label));
            i = j;
        }
        // After a quoted text only blanks, then a comma or the end, may follow: "{'a' 'b'}" is
        // refused here.
        skip();
        if (i >= n) return out;
        if (body[i] != ',') bad(label, "members must be separated by commas");
        ++i;
        skip();
        if (i >= n) return out;  // a trailing comma, as a set display allows
    }
}

SpecMatcher::SpecMatcher(const std::vector<std::string>& labels) {
    n_groups_ = labels.size();
    for (std::size_t g = 0; g < labels.size(); ++g) {
        const std::string& label = labels[g];
        std::vector<SpecLiteral> members = parse_spec_group(label);
        for (const SpecLiteral& m : members) {
            // Only the member None claims missing values: a quoted text holding the letters
            // ("{'Nonesuch'}") is a text like any other.
            if (m.kind == SpecLiteral::None && missing_group_ < 0) missing_group_ = static_cast<int>(g);
            if (m.kind == SpecLiteral::Text) texts_.emplace_back(m.text, static_cast<int>(g));
            else if (m.kind != SpecLiteral::None && !std::isnan(m.number))
                numbers_.emplace_back(m.number == 0.0 ? 0.0 : m.number, static_cast<int>(g));
            // A number also claims the text that spells it as the label writes it: the codes of a
            // categorical variable are read from a data file as text ("-999" for {-999}), and a bin
            // label finds its values by their text the same way.
            if (m.kind == SpecLiteral::Int || m.kind == SpecLiteral::Float) texts_.emplace_back(m.text, static_cast<int>(g));
        }
    }
    // Stable sort by key: among equal keys the first group in list order comes first and wins.
    std::stable_sort(numbers_.begin(), numbers_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::stable_sort(texts_.begin(), texts_.end(), [](auto& a, auto& b) { return a.first < b.first; });
}

int SpecMatcher::group_of_number(double v) const {
    if (numbers_.empty() || std::isnan(v)) return -1;
    if (v == 0.0) v = 0.0;  // -0.0 matches 0
    // lower_bound finds the first of equal keys, the earliest group after the stable sort: with
    // "{-999}" then "{-999,None}", -999 maps to group 0.
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), v, [](auto& a, double x) { return a.first < x; });
    return (it != numbers_.end() && it->first == v) ? it->second : -1;
}

int SpecMatcher::group_of_text(std::string_view t) const {
    if (texts_.empty()) return -1;
    auto it = std::lower_bound(texts_.begin(), texts_.end(), t, [](auto& a, std::string_view x) { return a.first < x; });
    return (it != texts_.end() && it->first == t) ? it->second : -1;
}

int SpecMatcher::group_of(const SpecCell& c) const {
    switch (c.kind) {
        case SpecCell::Missing: return missing_group_;
        case SpecCell::Number: return group_of_number(c.number);
        case SpecCell::Text: return group_of_text(c.text);
        default: return -1;
    }
}

void spec_group_codes(const double* values, std::size_t n, const SpecMatcher& m, std::int32_t* codes) {
    // With no groups every code is left as it was.
    if (m.size() == 0) return;
    const int miss = m.missing_group();
    if (!m.has_numbers()) {
        // Only the missing values can belong to a group: no look-up per row.
        if (miss < 0) return;
        for (std::size_t i = 0; i < n; ++i)
            if (codes[i] < 0 && std::isnan(values[i])) codes[i] = miss;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] >= 0) continue;
        double v = values[i];
        // A NaN row takes the missing group, which may be -1 and then leaves its code alone.
        int g = std::isnan(v) ? miss : m.group_of_number(v);
        if (g >= 0) codes[i] = g;
    }
}

int SpecMatcher::group_of_spelling(std::string_view t) const {
    double v;
    // A text some group writes is refused here, since group_of_text already answered for it;
    // "-999.0" reads as -999 and finds the group of {-999}.
    if (numbers_.empty() || group_of_text(t) >= 0 || !read_number(t, v) || !std::isfinite(v)) return -1;
    return group_of_number(v);
}

void spec_group_codes(const SpecCell* cells, std::size_t n, const SpecMatcher& m, std::int32_t* codes) {
    if (m.size() == 0) return;
    // Set only when a text cell found no group, so the second pass below runs just when it can
    // change a code.
    bool unclaimed_text = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] >= 0) continue;
        int g = m.group_of(cells[i]);
        if (g >= 0) codes[i] = g;
        else unclaimed_text = unclaimed_text || cells[i].kind == SpecCell::Text;
    }
    if (!unclaimed_text || !m.has_numbers()) return;
    // The number each distinct text spells (NaN for none), and how many distinct texts spell it.
    std::unordered_map<std::string_view, double> number_of;
    std::unordered_map<double, int> spellings;
    for (std::size_t i = 0; i < n; ++i) {
        if (cells[i].kind != SpecCell::Text) continue;
        // Every text cell, claimed or not, is entered once; a repeat of a text is not parsed
        // again.
        auto [it, fresh] = number_of.emplace(cells[i].text, std::nan(""));
        if (!fresh) continue;
        double v;
        if (read_number(it->first, v) && std::isfinite(v)) {
            // -0 is folded into 0, so "-0" and "0" count as two spellings of one number.
            it->second = v == 0.0 ? 0.0 : v;
            ++spellings[it->second];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] >= 0 || cells[i].kind != SpecCell::Text) continue;
        // The first pass entered every text cell, so this look-up always finds an entry.
        const double v = number_of[cells[i].text];
        // A number spelled by more than one distinct text is skipped: "-999.0" beside "-999" gives
        // a count of 2, and neither claims through its spelling.
        if (std::isnan(v) || spellings[v] != 1) continue;
        int g = m.group_of_spelling(cells[i].text);
        if (g >= 0) codes[i] = g;
    }
}

}  // namespace tvx::kernels
