// Missing values and texts of categories: only the member None claims missing values, and a text
// spelling a number stands for it only where no other text of its column spells that number (the
// Python tests hold both to the plain reference on generated texts).
#include <string>
#include <vector>

#include "check.hpp"
#include "kernels/category_bins.hpp"
#include "kernels/special_values.hpp"

namespace {

namespace K = tvx::kernels;

K::SpecCell text_cell(const std::string& t) {
    K::SpecCell c;
    c.kind = K::SpecCell::Text;
    c.text = t;
    return c;
}

TEST_CASE(special_values_none_member_claims_missing) {
    CHECK(K::SpecMatcher({"{'Nonesuch'}", "{-1,None}"}).missing_group() == 1);
    CHECK(K::SpecMatcher({"{'None'}"}).missing_group() == -1);
    const K::SpecMatcher m({"{'None'}", "{None}"});
    CHECK(m.missing_group() == 1 && m.group_of_text("None") == 0);
}

TEST_CASE(special_values_one_spelling_of_a_number) {
    const K::SpecMatcher m({"{-999}"});
    const std::vector<std::string> alone{"-999.0", "A"}, both{"-999.0", "-999", "A"};
    for (const auto* texts : {&alone, &both}) {
        std::vector<K::SpecCell> cells;
        for (const auto& t : *texts) cells.push_back(text_cell(t));
        std::vector<std::int32_t> codes(cells.size(), -1);
        K::spec_group_codes(cells.data(), cells.size(), m, codes.data());
        if (texts == &alone) CHECK((codes == std::vector<std::int32_t>{0, -1}));
        else CHECK((codes == std::vector<std::int32_t>{-1, 0, -1}));
    }
}

TEST_CASE(category_bins_missing_and_spelled_numbers) {
    K::CateLabel none_given{false, {"NoneGiven"}}, group{true, {}}, one{false, {"1"}}, wild{false, {"A", "**"}};
    const auto table = K::CateBinTable::build({{none_given}, {one}, {group}, {wild}}, "**", true);
    K::CateValue missing;
    missing.missing = true;
    missing.text = "None";
    CHECK(table.find(missing) == 2);
    std::vector<K::CateValue> texts(3);
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i].is_text = true;
    texts[0].text = "1.0";
    texts[1].text = "None";
    texts[2].text = "NoneGiven";
    K::mark_number_spellings(texts.data(), texts.size());
    CHECK(table.find(texts[0]) == 1 && table.find(texts[1]) == 3 && table.find(texts[2]) == 0);
    texts.push_back(texts[0]);
    texts.back().text = "01";
    K::mark_number_spellings(texts.data(), texts.size());
    CHECK(table.find(texts[0]) == 3 && table.find(texts[3]) == 3);  // two texts of 1: neither is 1
}

}  // namespace
