// The distinct texts of a column of UTF-8 texts (Arrow's layout: offsets into one block of bytes,
// missing values marked in a bitmap), numbered in order of first appearance, and what a text object
// of each needs: its count of code points and its largest code point, and its code points written
// out. Hashing and decoding are the bulk of turning a column read from a file into text objects, and
// neither needs the interpreter, so both run outside it, on several threads where the column is big.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/vector_levels.hpp"

namespace tvx::kernels {

// One piece of the column: `length` texts from text `first` of an Arrow (large) string array.
struct TextChunk {
    const std::uint8_t* valid = nullptr;  // validity bitmap (bit first + i set: present); null: none missing
    const void* offsets = nullptr;        // length + 1 offsets from `first` on, 32 or 64 bits each
    bool wide_offsets = true;             // 64-bit offsets (large_string)
    const unsigned char* bytes = nullptr;
    std::int64_t first = 0, length = 0;
};

struct TextCodes {
    std::vector<std::int64_t> codes;  // per row: the distinct text's number, -1 for a missing value
    std::vector<const unsigned char*> text;  // per distinct text, in order of first appearance
    std::vector<std::size_t> text_bytes;
};

// The codes of the rows of every chunk, in order, and the distinct texts; `threads` at most.
TextCodes text_codes(const std::vector<TextChunk>& chunks, int threads);

// What a text object of UTF-8 bytes needs, where they are well-formed: its code points, and its
// largest code point's range (0x7f, 0xff, 0xffff or 0x10ffff: what chooses the object's width).
struct Utf8Shape {
    std::int64_t chars = 0;
    std::uint32_t max_char = 0;
};
// `level` (a VectorLevel): how many bytes a step are looked at; every level gives the same shape.
Utf8Shape utf8_shape(const unsigned char* p, std::size_t n, int level = vector_level());

// The shape of every distinct text of `codes`; `threads` at most.
std::vector<Utf8Shape> utf8_shapes(const TextCodes& codes, int threads, int level = vector_level());

// Writes the code points of each distinct text k with out[k] set to out[k], width[k] bytes each (1,
// 2 or 4: room for its shape), at most shapes[k].chars of them; the texts whose bytes are not
// well-formed UTF-8 (their objects then hold no text: the interpreter's decoder is to report them).
std::vector<std::int64_t> utf8_decode_all(const TextCodes& codes, const std::vector<Utf8Shape>& shapes,
                                          const std::vector<void*>& out, const std::vector<int>& width, int threads);

}  // namespace tvx::kernels
