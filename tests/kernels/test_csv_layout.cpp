// The field-count scan of CSV files: the same counts whatever pieces the bytes come in (the file
// is read in pieces, so a line, a quoted field or a \r\n may span two), and the counts of lines of
// every kind.
#include <string>
#include <vector>

#include "check.hpp"
#include "kernels/csv_layout.hpp"

namespace {

namespace K = tvx::kernels;

K::CsvLayout scan_in_pieces(const std::string& text, std::size_t piece, int level = K::vector_level()) {
    K::CsvLayoutScan scan(',', nullptr, level);
    for (std::size_t i = 0; i < text.size(); i += piece)
        scan.feed(text.data() + i, std::min(piece, text.size() - i));
    return scan.finish();
}

bool same(const K::CsvLayout& a, const K::CsvLayout& b) {
    return a.header_fields == b.header_fields && a.records == b.records && a.uneven_rows == b.uneven_rows &&
           a.uneven_line == b.uneven_line && a.uneven_fields == b.uneven_fields &&
           a.empty_extra_rows == b.empty_extra_rows && a.empty_extra_line == b.empty_extra_line &&
           a.most_fields == b.most_fields && a.last_line == b.last_line &&
           a.blank_starts_after_return == b.blank_starts_after_return &&
           a.blank_start_after_return_line == b.blank_start_after_return_line &&
           a.dropped_separators == b.dropped_separators && a.dropped_separator_line == b.dropped_separator_line &&
           a.blank_quotes == b.blank_quotes && a.blank_quote_line == b.blank_quote_line &&
           a.header_bytes == b.header_bytes && a.ends_without_line_end == b.ends_without_line_end &&
           a.ends_in_quotes == b.ends_in_quotes;
}

const std::vector<std::string> kTexts = {
    "a,b,c\n1,2,3\n4,5,6\n",
    "a,b,c\r\n1,\"x,\r\ny\",3\r\n\r\n  \n4,5,6,\n7,8\n9,\"q\"\"r\",1,2\n10,11,12",
    "a,b,c\r1,2,3\r\r4,\"5\r\",6,,\r",
    "a,b\n1,\"open\n2,3\n",
    "  \n\na,b\n x,y\n\"\",\n",
    "\xef\xbb\xbf\"amount, EUR\",y\n1,0\n  \"p,q\"\n\t\"r\",s\n",
    "name,x,z\rLee,1,2\r\r,3,4\r \r\n,5,6\n\r,\n\r\r,,7\n",
    "\xef\xbbx,y\n1,2\n",
    // lines longer than a step of the bulk path, some ending inside one, quoted or not
    "account_id,region,amount,name\n1000001,North-East,1234.56,\"Smith, John\"\n1000002,South,7.5,Lee\n"
    "1000003,\"West, upper\",99.99,\"O\"\"Neil\"\n1000004,East,0.01,\"multi\nline\"\n1000005,North,,\n"
    "1000006,South-West-Central,123456789.123,Garcia\r\n1000007,x,1,y\n   1000008,\"a,b\",2,z,\"q\"\n",
};

// The header's count for every record, then the records as fed one by one.
std::vector<std::int64_t> fields_in_pieces(const std::string& text, std::size_t piece,
                                           int level = K::vector_level()) {
    std::vector<std::int64_t> fields;
    K::CsvLayoutScan scan(',', &fields, level);
    for (std::size_t i = 0; i < text.size(); i += piece)
        scan.feed(text.data() + i, std::min(piece, text.size() - i));
    scan.finish();
    return fields;
}

}  // namespace

TEST_CASE(csv_layout_is_the_same_whatever_the_pieces) {
    for (const std::string& text : kTexts) {
        const K::CsvLayout whole = scan_in_pieces(text, text.size());
        for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 17u, 40u}) {
            CHECK(same(whole, scan_in_pieces(text, piece)));
            CHECK(fields_in_pieces(text, text.size()) == fields_in_pieces(text, piece));
        }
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

TEST_CASE(csv_layout_reads_as_the_data_file_reader_does) {
    // a byte-order mark is no character, so a quoted title after it is one field; blanks before a
    // quote make it a plain character; a separator after a skipped line ended by a lone \r is dropped
    CHECK(fields_in_pieces(kTexts[5], 1000) == (std::vector<std::int64_t>{2, 2, 2, 2}));
    const K::CsvLayout e = scan_in_pieces(kTexts[5], 1000);
    CHECK_EQ(e.uneven_rows, 0);
    CHECK(fields_in_pieces(kTexts[6], 1000) == (std::vector<std::int64_t>{3, 3, 2, 3, 2}));
    const K::CsvLayout f = scan_in_pieces(kTexts[6], 1000);
    CHECK_EQ(f.dropped_separators, 3);  // not the one after a blank line ended by \r\n
    CHECK_EQ(f.dropped_separator_line, 4);
    CHECK_EQ(f.uneven_rows, 2);
    CHECK_EQ(f.uneven_line, 4);
    CHECK(fields_in_pieces(kTexts[7], 1000) == (std::vector<std::int64_t>{2, 2}));  // a part of a mark: text
    CHECK(fields_in_pieces(kTexts[8], 1000) == (std::vector<std::int64_t>{4, 4, 4, 4, 4, 4, 4, 4, 5}));
    const K::CsvLayout g = scan_in_pieces(kTexts[8], 1000);
    CHECK_EQ(g.uneven_line, 10);
    CHECK_EQ(g.last_line, 10);
}

TEST_CASE(csv_layout_counts_lines_of_blanks_then_a_quote_and_the_header_bytes) {
    // lines starting with blanks and then a quote (lines 4 and 6), also after a separator set aside
    // (line 10); not blanks and a quote after a field's start, nor blanks inside quotes
    const std::string text = "  \n\na,b\r\n  \"x,1\nq\",\"  \"\n\t \"p\"\n1, \"2\"\n\r\r, \"z\",1\n";
    const K::CsvLayout a = scan_in_pieces(text, text.size());
    CHECK_EQ(a.blank_quotes, 3);
    CHECK_EQ(a.blank_quote_line, 4);
    CHECK_EQ(a.header_bytes, 4);  // "a,b\r": the blank lines before it and the \n after not counted
    for (std::size_t piece : {1u, 2u, 3u, 7u}) CHECK(same(a, scan_in_pieces(text, piece)));
    const K::CsvLayout plain = scan_in_pieces("\xef\xbb\xbf\"t,1\",u\n1,2\n", 100);
    CHECK_EQ(plain.blank_quotes, 0);
    CHECK_EQ(plain.header_bytes, 8);  // after the byte-order mark, its line end included
    CHECK_EQ(scan_in_pieces("abc,d", 2).header_bytes, 5);  // no line end: the whole file
    CHECK_EQ(scan_in_pieces("\n \n", 1).header_bytes, 0);  // no record
}

TEST_CASE(csv_layout_bulk_lines_count_as_the_states_do) {
    // Files of rows mostly holding the header's count (so the path taking 16 or 32 bytes a step
    // takes most lines), their fields drawn from awkward pieces: fed whole at each instruction
    // level, then a byte at a time (the states alone).
    const std::vector<std::string> parts = {"a", "12.5", "Smith, J", "\"", "\"\"", "\"x,y\"", "\"p\nq\"", " ",
                                            "\t", "\r", ",", "\xef\xbb\xbf", "\"a\"b", "x\"y", "5\"", "\"a\"b\"", "long text of a field"};
    const std::vector<std::string> ends = {"\n", "\n", "\n", "\r\n", "\r", "\n\r", "\n  \n", "\r\r\n"};
    kt::Rng rng(81);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t columns = 1 + rng.below(6), rows = 1 + rng.below(12);
        std::string text = rng.coin(0.1) ? "\xef\xbb\xbf" : "";
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t fields = rng.coin(0.85) ? columns : 1 + rng.below(columns + 2);
            for (std::size_t f = 0; f < fields; ++f) {
                if (f) text += ',';
                const bool awkward = rng.coin(0.15);
                text += awkward ? parts[rng.below(parts.size())] : (rng.coin(0.3) ? "\"v, w\"" : "value");
            }
            text += rng.coin(0.85) ? std::string("\n") : ends[rng.below(ends.size())];
        }
        if (rng.coin(0.2)) text.pop_back();
        const K::CsvLayout alone = scan_in_pieces(text, 1);
        const std::vector<std::int64_t> fields = fields_in_pieces(text, 1);
        for (int level : kt::vector_levels()) {
            CHECK(same(scan_in_pieces(text, text.size(), level), alone));
            CHECK(fields_in_pieces(text, text.size(), level) == fields);
        }
    }
}

TEST_CASE(csv_layout_long_quoted_fields_count_as_the_states_do) {
    // Quoted texts of hundreds of bytes, which the bulk path passes over whole steps at a time:
    // a quote, a "" , a line end or a carriage return at any place in them, or right at a step's
    // edge, is found as the states find it.
    const std::vector<std::string> inner = {"\"\"", "\n", "\r", "\r\n", ",", "\"", "\"x"};
    kt::Rng rng(86);
    for (int round = 0; round < 1500; ++round) {
        std::string text = "id,note,n\n";
        const std::size_t rows = 1 + rng.below(6);
        for (std::size_t r = 0; r < rows; ++r) {
            std::string note(rng.below(400), 'w');
            for (std::size_t at = 0; at < note.size(); at += 1 + rng.below(40))
                if (rng.coin(0.3)) note[at] = ' ';
            if (rng.coin(0.5) && !note.empty()) {
                const std::string& odd = inner[rng.below(inner.size())];
                note.insert(rng.below(note.size() + 1), odd);
            }
            text += std::to_string(r) + ",\"" + note + "\"," + (rng.coin(0.9) ? "1" : "1,2") + "\n";
        }
        if (rng.coin(0.2)) text.pop_back();
        const K::CsvLayout alone = scan_in_pieces(text, 1);
        const std::vector<std::int64_t> fields = fields_in_pieces(text, 1);
        for (int level : kt::vector_levels()) {
            for (std::size_t piece : {text.size(), std::size_t{97}, std::size_t{4096}}) {
                CHECK(same(scan_in_pieces(text, piece, level), alone));
                CHECK(fields_in_pieces(text, piece, level) == fields);
            }
        }
    }
}
