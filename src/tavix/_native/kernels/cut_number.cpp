/*
 * Turns a bin-label bound into a double: blanks at both ends are trimmed, and a sign is split off
 * and applied last. The words inf, infinity and nan are matched in any letter case. Any other text
 * must first pass a strict decimal-grammar check before from_chars converts it, so from_chars
 * never sees text it could read only in part.
 */
#include "kernels/cut_number.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <cstdlib>
#include <limits>
#include <string>

namespace tvx::kernels {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Only the letters of `s` are lowered, so `word` must be written in lower case.
bool same_word(std::string_view s, const char* word) {
    std::string_view w(word);
    if (s.size() != w.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != w[i]) return false;
    }
    return true;
}
}  // namespace

bool read_number(std::string_view s, double& out) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return false;
    bool negative = false;
    std::string_view body = s;
    // The sign is taken off here, so from_chars, which rejects a leading '+', only ever gets the
    // unsigned body; a sign before nan is dropped.
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (same_word(body, "inf") || same_word(body, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (same_word(body, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // `digits` counts both sides of the point, so "5." and ".5" pass but "." alone fails.
    std::size_t i = 0, n = body.size(), digits = 0;
    while (i < n && digit(body[i])) { ++i; ++digits; }
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && digit(body[i])) { ++i; ++digits; }
    }
    if (digits == 0) return false;
    // An exponent needs at least one digit: "1e" and "1e+" fail.
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && digit(body[i])) { ++i; ++exp_digits; }
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    // Plain decimal notation now; from_chars reads it correctly rounded and ignores the locale.
    double v = 0.0;
    auto r = std::from_chars(body.data(), body.data() + n, v);
    // For "1e400" from_chars reports out of range; strtod then gives infinity. The copy supplies
    // the terminating NUL that strtod needs.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as (almost) zero, as Python's float() does.
        std::string plain(body.substr(0, n));
        v = std::strtod(plain.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + n) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

}  // namespace tvx::kernels
