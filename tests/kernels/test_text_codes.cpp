// The distinct texts of a column in Arrow's layout and their code points: numbered in order of first
// appearance across chunks (a slice's offset, missing values, empty texts), and decoded as UTF-8 is,
// ill-formed bytes told apart.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "kernels/text_codes.hpp"

namespace {

namespace K = tvx::kernels;

// One chunk of `texts` (null: missing) with `lead` rows before the slice.
struct Chunk {
    // One bit per row, lowest bit first, set where the text is present.
    std::vector<std::uint8_t> valid;
    // Row i's bytes are bytes[offsets[i], offsets[i+1]), so there is always one more offset than
    // rows.
    std::vector<std::int64_t> offsets;
    std::string bytes;
    // The view points into this chunk's own vectors, so the chunk must outlive it and stay
    // unchanged while it is in use.
    K::TextChunk view(std::int64_t lead, std::int64_t length) const {
        K::TextChunk c;
        c.valid = valid.data();
        c.offsets = offsets.data();
        c.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
        // Rows before `first` are skipped: view(1, 5) of chunk `a` leaves out "skip".
        c.first = lead;
        c.length = length;
        return c;
    }
};

Chunk chunk_of(const std::vector<const char*>& texts) {
    Chunk c;
    // One bit per row, rounded up to whole bytes: six texts take one byte. Every bit starts
    // cleared, meaning missing.
    c.valid.assign((texts.size() + 7) / 8, 0);
    c.offsets.push_back(0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) {
            c.valid[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            c.bytes += texts[i];
        }
        // An offset is pushed for a missing row too, repeating the previous one, so the row gets
        // an empty byte range.
        c.offsets.push_back(static_cast<std::int64_t>(c.bytes.size()));
    }
    return c;
}

}  // namespace

TEST_CASE(text_codes_number_distinct_texts_across_chunks) {
    const Chunk a = chunk_of({"skip", "b", nullptr, "", "b", "a long text of more than sixteen bytes"});
    const Chunk b = chunk_of({"", "a long text of more than sixteen bytes", nullptr, "c", "b"});
    for (int threads : {1, 3}) {
        const K::TextCodes got = K::text_codes({a.view(1, 5), b.view(0, 5)}, threads);
        // Traced: in `a`, "b" gets 0, the missing row -1, "" 1, "b" 0 again, the long text 2. In
        // `b`, "" and the long text reuse 1 and 2, and "c" is new as 3.
        CHECK((got.codes == std::vector<std::int64_t>{0, -1, 1, 0, 2, 1, 2, -1, 3, 0}));
        // Slot 1 is the empty text; slot 3 holds the single byte of "c".
        CHECK(got.text.size() == 4 && got.text_bytes[1] == 0 && got.text_bytes[3] == 1);
    }
}

TEST_CASE(text_codes_decode_utf8_of_every_width) {
    // Rows 4 to 6 are ill-formed: an encoded surrogate, a cut-off lead byte and an overlong form.
    const std::vector<const char*> texts = {"plain ascii text", "caf\xc3\xa9", "\xe2\x82\xac 5", "x\xf0\x9f\x98\x80",
                                            "bad \xed\xa0\x80", "cut \xc3", "over \xc0\xaf"};
    const Chunk c = chunk_of(texts);
    const K::TextCodes codes = K::text_codes({c.view(0, static_cast<std::int64_t>(texts.size()))}, 1);
    const std::vector<K::Utf8Shape> shapes = K::utf8_shapes(codes, 1);
    CHECK(shapes[0].chars == 16 && shapes[0].max_char == 0x7f);
    // max_char is the top of the widest class met: "café" reaches only 0xe9, yet it reports 0xff.
    CHECK(shapes[1].chars == 4 && shapes[1].max_char == 0xff);
    CHECK(shapes[2].chars == 3 && shapes[2].max_char == 0xffff);
    CHECK(shapes[3].chars == 2 && shapes[3].max_char == 0x10ffff);
    std::vector<std::vector<std::uint32_t>> room;
    std::vector<void*> out;
    std::vector<int> width(texts.size(), 4);
    for (const auto& shape : shapes) {
        // One slot past the characters, zeroed; the checks below expect it still to be 0 after
        // decoding.
        room.emplace_back(static_cast<std::size_t>(shape.chars) + 1, 0u);
        out.push_back(room.back().data());
    }
    const std::vector<std::int64_t> ill = K::utf8_decode_all(codes, shapes, out, width, 2);
    // Only the ill-formed rows are listed, by their text's code.
    CHECK((ill == std::vector<std::int64_t>{4, 5, 6}));
    CHECK((room[1] == std::vector<std::uint32_t>{'c', 'a', 'f', 0xe9, 0}));
    CHECK((room[2] == std::vector<std::uint32_t>{0x20ac, ' ', '5', 0}));
    CHECK((room[3] == std::vector<std::uint32_t>{'x', 0x1f600, 0}));
}

TEST_CASE(utf8_shape_is_the_same_at_every_vector_level) {
    // texts of up to some hundred bytes mixing every width, so that the 16-byte steps meet
    // sequences across their edges
    const std::vector<std::string> pieces = {"a", "plain words ", "\xc3\xa9", "\xc4\x80", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    kt::Rng rng(86);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (std::size_t k = rng.below(60); k > 0; --k) text += pieces[rng.below(pieces.size())];
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        // The one-at-a-time result is the reference that every vector level must match.
        const K::Utf8Shape alone = K::utf8_shape(p, text.size(), K::kOneAtATime);
        for (int level : kt::vector_levels()) {
            const K::Utf8Shape got = K::utf8_shape(p, text.size(), level);
            CHECK(got.chars == alone.chars && got.max_char == alone.max_char);
        }
    }
}
