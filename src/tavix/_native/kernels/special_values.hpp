// Special-value groups: the literal-only reader of group labels such as "{-999,None}" or
// "{'A','B'}", and the matcher that tells which group of a list claims a value.
// Plain C++: no Python objects, so the matcher runs without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvx::kernels {

// One member of a group label. Int keeps its digits (the Python side makes an exact int of them).
struct SpecLiteral {
    enum Kind { None, Bool, Int, Float, Text } kind = None;
    double number = 0.0;   // Bool, Int, Float: the numeric value (True is 1, False is 0)
    std::string text;      // Int, Float: the number as written; Text: the unquoted text
};

// Thrown for a label that is not a group of literals; the binding layer turns it into ValueError.
struct SpecLabelError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Reads "{m1,m2,...}" (blanks around the label and the members allowed). Members: signed numbers,
// None, True/False, quoted texts with backslash escapes. "{}" gives no member. Nothing is evaluated.
std::vector<SpecLiteral> parse_spec_group(std::string_view label);

// A value in the form the matcher needs: missing, a number, a text, or something else.
struct SpecCell {
    enum Kind : std::uint8_t { Missing, Number, Text, Other } kind = Other;
    double number = 0.0;
    std::string_view text;
};

// The groups of one special-value list, in list order. A group claims missing values when it
// holds the member None ("{None}", "{-1000,None}"; not the text "{'None'}"); numbers match by value
// (an integer member matches the equal decimal), texts by their characters, and a number member
// also claims the text that spells it as written in the label ("-999" for {-999}, not "-999.0").
class SpecMatcher {
public:
    SpecMatcher() = default;
    // Parses every label; throws SpecLabelError for a label that is not a literal group.
    explicit SpecMatcher(const std::vector<std::string>& labels);

    std::size_t size() const { return n_groups_; }
    // Index of the first group that claims missing values, or -1.
    int missing_group() const { return missing_group_; }
    // Whether any group lists a number (otherwise only missing values can match a number column).
    bool has_numbers() const { return !numbers_.empty(); }
    // Index of the first group whose members hold the number / the text, or -1.
    int group_of_number(double v) const;
    int group_of_text(std::string_view t) const;
    int group_of(const SpecCell& c) const;
    // The group of the number a text spells ("-999.0", as a float code column is written), for a
    // text that no group writes and no other text of its column spells; -1 when none.
    int group_of_spelling(std::string_view t) const;

private:
    std::size_t n_groups_ = 0;
    int missing_group_ = -1;
    std::vector<std::pair<double, int>> numbers_;         // sorted by value; first group kept per value
    std::vector<std::pair<std::string, int>> texts_;      // sorted by text; first group kept per text
};

// codes[i] = the group claiming values[i] (NaN is missing), or leaves codes[i] unchanged (-1 for
// no group when the caller filled -1). Rows whose code is already >= 0 are skipped. Of a column
// of cells, a text that no group writes is claimed by the number it spells when no other text of
// the column spells that number ("-999.0" beside no "-999": the code -999 as a file wrote it).
void spec_group_codes(const double* values, std::size_t n, const SpecMatcher& m, std::int32_t* codes);
void spec_group_codes(const SpecCell* cells, std::size_t n, const SpecMatcher& m, std::int32_t* codes);

}  // namespace tvx::kernels
