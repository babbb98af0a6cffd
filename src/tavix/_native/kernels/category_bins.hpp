// Category bins over plain text: reading bound numbers of bin labels, selecting category codes by
// a code interval, and finding the bin of a category value in a bin label list.
//
// These kernels hold no Python objects, so callers may release the GIL around them.
//
// C++-level entry for modules that label whole categorical columns (Bins, ScoreCard):
//   1. describe the bin label list once with CateBinTable::build (one element per entry of the list;
//      a plain label is an element of one label, a combine bin an element of its member labels);
//   2. describe each distinct value of the column once as a CateValue;
//   3. find_cate_bins() gives, per value, the position of its bin in the list or -1 for none.
// The Python-level form is tavix.Category._cate_to_cateBin_array (bins per row) and
// tavix.Category._cate_to_cateBin_index (positions per row), which do steps 1 to 3 with pandas-aware
// value descriptions and one lookup per distinct value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernels/cut_number.hpp"  // read_number: bounds and numeric members of labels

namespace tvx::kernels {

// Length of numpy.arange(start, stop, step); false when it cannot be computed (a nan or an
// infinite bound), as numpy fails there.
bool arange_length(double start, double stop, double step, std::int64_t& length);

// Marks selected[k] = 1 when codes[k] is one of numpy.arange(start, stop, step) (values
// start + i*step, i in [0, length)); codes that are nan never match. False when the range cannot
// be built (see arange_length); nothing is allocated per element of the range.
bool select_codes_in_range(double start, double stop, double step, const double* codes, std::size_t n,
                           std::uint8_t* selected);

// One label of a bin label list, read member by member.
struct CateLabel {
    bool claims_missing = false;        // a special-value group holding the member None
    std::vector<std::string> members;   // exact member texts (UTF-8), nothing stripped
};

// One category value, described once.
struct CateValue {
    std::string text;         // str(value) stripped of surrounding white space (UTF-8)
    bool is_text = false;     // a str
    bool missing = false;     // None, NaN, pd.NA, NaT (a text is never missing, "None" neither)
    bool numeric = false;     // a real number (not a bool): also matches members equal as numbers
    bool integral = false;    // `integer` holds the exact value
    // A text spelling a finite number (`number`) that no other text of its column spells: without
    // a member of its own text it matches a member equal as a number, as the number itself would
    // ("1.0" written for the code 1 finds "<1>", "-999.0" finds "{-999}"; "01" and "1" side by
    // side stay apart).
    bool spells_number = false;
    double number = 0.0;
    std::int64_t integer = 0;
};

// A bin label list prepared for lookups: first element per member text and per member number.
class CateBinTable {
public:
    // elements[e] lists the labels of element e (one for a plain label, the members of a combine
    // bin); wild is the wildcard text, has_wild false when there is no wildcard text at all.
    static CateBinTable build(const std::vector<std::vector<CateLabel>>& elements, const std::string& wild,
                              bool has_wild);

    // Position of the bin of v, or -1: named categories over the whole list first (missing values
    // only by a group holding None, texts by their text, numbers also by numeric equality), then
    // the first element holding the wildcard member.
    std::int64_t find(const CateValue& v) const;

    std::size_t size() const { return n_elements_; }

private:
    std::size_t n_elements_ = 0;
    std::int64_t first_none_ = -1;
    std::int64_t first_wild_ = -1;
    std::unordered_map<std::string, std::int64_t> first_by_text_;
    std::unordered_map<double, std::int64_t> first_by_number_;  // finite and infinite members, no nan
};

// Marks the texts of `values` (one per distinct value of a column) that spell a finite number no
// other of them spells: sets spells_number and number.
void mark_number_spellings(CateValue* values, std::size_t n);

// out[i] = table.find(values[i]) for every value.
void find_cate_bins(const CateBinTable& table, const CateValue* values, std::size_t n, std::int64_t* out);

}  // namespace tvx::kernels
