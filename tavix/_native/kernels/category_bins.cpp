/*
 * Matches category values to category bins and reads number-like label texts. read_label_number
 * accepts a decimal text or an inf or nan text with blanks around it and yields its double.
 * CateBinTable::build maps each member text of each bin element, and that text's numeric reading,
 * to the first element naming it; find then returns the lowest element position matched by
 * missing-ness, text or number, falling back to the wild element. arange_length and
 * select_codes_in_range decide which codes an arithmetic start/stop/step range holds. Positions
 * are element indices, and -1 means no bin.
 */
#include "category_bins.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tvx::kernels {

namespace {

// Only ASCII whitespace counts as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is lowered, so `b` must already be lowercase ASCII, as the literals passed here are.
bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Power of ten of the leading significant digit of a plain decimal text ("0.00123e5" gives 2);
// only consulted when the value lies out of the double range, so a rough answer suffices.
long decimal_magnitude(const std::string& normal) {
    const std::size_t epos = normal.find('e');
    const std::string mantissa = normal.substr(0, epos);
    long exponent = 0;
    if (epos != std::string::npos) {
        const std::string digits = normal.substr(epos + 1);
        std::size_t k = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
        // The exponent stops growing near 1e8 so that a very long run of exponent digits cannot
        // overflow `long`. digits[0] exists because the caller requires exponent digits after 'e'.
        for (; k < digits.size() && exponent < 100000000; ++k) exponent = exponent * 10 + (digits[k] - '0');
        if (digits[0] == '-') exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t int_len = point == std::string::npos ? mantissa.size() : point;
    for (std::size_t k = 0; k < mantissa.size(); ++k) {
        if (mantissa[k] == '.' || mantissa[k] == '0') continue;
        // For "0.00123", int_len is 1 and the first nonzero digit sits at k=4, so place = -(4-1) =
        // -3. With "e5" added, the result is 2.
        const long place = k < int_len ? static_cast<long>(int_len - k) - 1 : -static_cast<long>(k - int_len);
        return place + exponent;
    }
    return -1;  // zero never overflows
}

}  // namespace

bool read_label_number(std::string_view text, double& value) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    std::string_view t = text.substr(b, e - b);
    // A text that is empty or all blanks after trimming is not a number.
    if (t.empty()) return false;
    bool negative = false;
    std::size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        ++i;
    }
    std::string_view body = t.substr(i);
    // Matching ignores case, and a sign is allowed before inf, infinity and nan alike; the sign of
    // nan is dropped.
    if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (equals_nocase(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
    std::string normal;
    normal.reserve(body.size() + 2);
    std::size_t j = 0, n = body.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (j < n && is_digit(body[j])) normal.push_back(body[j++]), ++int_digits;
    // A missing integer or fraction part is filled with "0", so ".5" becomes "0.5" and "5."
    // becomes "5.0" before from_chars parses the text.
    if (int_digits == 0) normal.push_back('0');
    if (j < n && body[j] == '.') {
        ++j;
        normal.push_back('.');
        while (j < n && is_digit(body[j])) normal.push_back(body[j++]), ++frac_digits;
        if (frac_digits == 0) normal.push_back('0');
    }
    // A text of only "." has no digits and fails.
    if (int_digits + frac_digits == 0) return false;
    if (j < n && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        normal.push_back('e');
        if (j < n && (body[j] == '+' || body[j] == '-')) normal.push_back(body[j++]);
        std::size_t exp_digits = 0;
        while (j < n && is_digit(body[j])) normal.push_back(body[j++]), ++exp_digits;
        // "1e" or "1e+" without exponent digits fails.
        if (exp_digits == 0) return false;
    }
    // Any leftover character, such as an inner blank, "_" or the "x" of "0x10", rejects the text.
    if (j != n) return false;
    double v = 0.0;
    auto res = std::from_chars(normal.data(), normal.data() + normal.size(), v);
    // For example, "1e400" has magnitude 400 and becomes inf, while "1e-400" becomes 0.0.
    if (res.ec == std::errc::result_out_of_range) {
        // as Python's float(): too large gives inf, too small 0.0
        v = decimal_magnitude(normal) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != normal.data() + normal.size()) {
        return false;
    }
    // The sign is applied after parsing, so "-0" yields -0.0.
    value = negative ? -v : v;
    return true;
}

// The count follows arange: ceil((stop - start) / step), so start 0, stop 1, step 0.3 gives
// ceil(3.33) = 4 (0, 0.3, 0.6, 0.9). A NaN or infinite quotient, such as a zero step, returns
// false, and huge counts are clamped to the int64 maximum.
bool arange_length(double start, double stop, double step, std::int64_t& length) {
    double span = std::ceil((stop - start) / step);
    if (!std::isfinite(span)) return false;
    if (span <= 0) {
        length = 0;
    } else if (span >= 9.2e18) {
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
        // `!(place >= 0)` also rejects a NaN place. The place must be a whole number below the
        // length.
        if (!(place >= 0) || place != std::floor(place) || place >= static_cast<double>(length)) continue;
        // The code must be reproduced exactly on the floating grid. With start 0 and step 0.1, c =
        // 0.3 gives place 2.9999999999999996, so 0.3 is not selected.
        if (start + place * step == c) selected[k] = 1;
    }
    return true;
}

// emplace never overwrites an existing key, so each text and number keeps the position of the
// first element that names it.
CateBinTable CateBinTable::build(const std::vector<std::vector<CateLabel>>& elements, const std::string& wild,
                                 bool has_wild) {
    CateBinTable t;
    t.n_elements_ = elements.size();
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const auto pos = static_cast<std::int64_t>(e);
        for (const CateLabel& label : elements[e]) {
            if (label.mentions_none && t.first_none_ < 0) t.first_none_ = pos;
            for (const std::string& m : label.members) {
                t.first_by_text_.emplace(m, pos);  // keeps the first element naming the text
                double v;
                // NaN readings are not indexed because NaN never compares equal, and -0.0 is
                // stored as 0.0 so both zeros find one key.
                if (read_label_number(m, v) && !std::isnan(v)) t.first_by_number_.emplace(v == 0.0 ? 0.0 : v, pos);
                // The wild element is the first element that has a member exactly equal to the
                // wild text.
                if (has_wild && t.first_wild_ < 0 && m == wild) t.first_wild_ = pos;
            }
        }
    }
    return t;
}

// Every kind of match is considered and the smallest position wins, so an earlier element beats a
// later one whichever way it matched.
std::int64_t CateBinTable::find(const CateValue& v) const {
    std::int64_t best = -1;
    auto consider = [&best](std::int64_t pos) {
        if (pos >= 0 && (best < 0 || pos < best)) best = pos;
    };
    if (v.missing) consider(first_none_);
    auto it = first_by_text_.find(v.text);
    if (it != first_by_text_.end()) consider(it->second);
    if (v.numeric && !first_by_number_.empty()) {
        double key;
        bool exact = true;
        // Integers compare through a double only when the round trip is exact. For example, 2^53 +
        // 1 converts to 2^53, the values differ, and there is no numeric match. The range test
        // comes first because casting an out-of-range double to int64 is undefined.
        if (v.integral) {
            key = static_cast<double>(v.integer);
            // an integer matches a member only when the double holds it exactly, as Python compares
            exact = key >= -9223372036854775808.0 && key < 9223372036854775808.0 &&
                    static_cast<std::int64_t>(key) == v.integer;
        } else {
            key = v.number;
            // A NaN value never matches a number key.
            exact = !std::isnan(key);
        }
        if (exact) {
            auto nit = first_by_number_.find(key == 0.0 ? 0.0 : key);
            if (nit != first_by_number_.end()) consider(nit->second);
        }
    }
    // The wild element is used only when nothing else matched; without a wild element the result
    // stays -1.
    if (best < 0) best = first_wild_;
    return best;
}

void find_cate_bins(const CateBinTable& table, const CateValue* values, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table.find(values[i]);
}

}  // namespace tvx::kernels
