// The field-count scan of CSV files: the same counts whatever pieces the bytes come in (the file
// is read in pieces, so a line, a quoted field or a \r\n may span two), and the counts of lines of
// every kind.
#include <string>
#include <vector>

#include "check.hpp"
#include "kernels/csv_layout.hpp"

namespace {

namespace K = tvx::kernels;

K::CsvLayout scan_in_pieces(const std::string& text, std::size_t piece) {
    K::CsvLayoutScan scan;
    for (std::size_t i = 0; i < text.size(); i += piece)
        scan.feed(text.data() + i, std::min(piece, text.size() - i));
    return scan.finish();
}

bool same(const K::CsvLayout& a, const K::CsvLayout& b) {
    return a.header_fields == b.header_fields && a.records == b.records && a.uneven_rows == b.uneven_rows &&
           a.uneven_line == b.uneven_line && a.uneven_fields == b.uneven_fields &&
           a.empty_extra_rows == b.empty_extra_rows && a.empty_extra_line == b.empty_extra_line &&
           a.most_fields == b.most_fields && a.last_line == b.last_line &&
           a.ends_without_line_end == b.ends_without_line_end && a.ends_in_quotes == b.ends_in_quotes;
}

const std::vector<std::string> kTexts = {
    "a,b,c\n1,2,3\n4,5,6\n",
    "a,b,c\r\n1,\"x,\r\ny\",3\r\n\r\n  \n4,5,6,\n7,8\n9,\"q\"\"r\",1,2\n10,11,12",
    "a,b,c\r1,2,3\r\r4,\"5\r\",6,,\r",
    "a,b\n1,\"open\n2,3\n",
    "  \n\na,b\n x,y\n\"\",\n",
};

}  // namespace

TEST_CASE(csv_layout_is_the_same_whatever_the_pieces) {
    for (const std::string& text : kTexts) {
        const K::CsvLayout whole = scan_in_pieces(text, text.size());
        for (std::size_t piece : {1u, 2u, 3u, 5u, 7u}) CHECK(same(whole, scan_in_pieces(text, piece)));
    }
}

TEST_CASE(csv_layout_counts_each_kind_of_line) {
    const K::CsvLayout a = scan_in_pieces(kTexts[1], 1000);
    CHECK_EQ(a.header_fields, 3);
    CHECK_EQ(a.records, 5);
    CHECK_EQ(a.empty_extra_rows, 1);
    CHECK_EQ(a.empty_extra_line, 6);
    CHECK_EQ(a.uneven_rows, 2);
    CHECK_EQ(a.uneven_line, 7);
    CHECK_EQ(a.uneven_fields, 2);
    CHECK_EQ(a.last_line, 9);
    CHECK(a.ends_without_line_end);
    const K::CsvLayout b = scan_in_pieces(kTexts[2], 1000);
    CHECK_EQ(b.records, 2);
    CHECK_EQ(b.empty_extra_rows, 1);
    CHECK_EQ(b.empty_extra_line, 4);
    CHECK(!b.ends_without_line_end);
    const K::CsvLayout c = scan_in_pieces(kTexts[3], 1000);
    CHECK(c.ends_in_quotes);
    CHECK_EQ(c.last_line, 2);
    const K::CsvLayout d = scan_in_pieces(kTexts[4], 1000);
    CHECK_EQ(d.header_fields, 2);
    CHECK_EQ(d.records, 2);
    CHECK_EQ(d.uneven_rows, 0);
    CHECK_EQ(d.last_line, 5);
}
