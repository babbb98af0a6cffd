// numpy's seeded sample without replacement, drawn natively: its PCG64 generator and the tail
// shuffle its Generator.choice(n, size, replace=False) runs for large samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tvx::kernels {

// numpy's PCG64 (128-bit LCG, XSL-RR output), from the state its bit generator reports, with the
// spare 32-bit half that numpy keeps between 32-bit draws.
class Pcg64 {
public:
    Pcg64(std::uint64_t state_high, std::uint64_t state_low, std::uint64_t inc_high, std::uint64_t inc_low,
          bool has_uint32, std::uint32_t uinteger);
    std::uint64_t next64();
    std::uint32_t next32();
    // A whole number in [0, range] (range below 2**32 - 1) by Lemire's multiply and reject, as
    // numpy's bounded 32-bit draws make it.
    std::uint32_t bounded(std::uint32_t range);

private:
    unsigned __int128 state_, inc_;
    bool has_uint32_;
    std::uint32_t uinteger_;
};

// Whether choice(n, size, replace=False) shuffles the tail of 0..n-1 (what TailSample follows):
// more than 10000 candidates and more than n // 50 drawn, fewer than n, n below 2**32.
bool tail_shuffled(std::uint64_t n, std::uint64_t size);

// The positions of choice(n, size, replace=False) one at a time, in the order the tail shuffle
// settles them (the sample's last first), for sizes where tail_shuffled holds. Only the places a
// swap touched are kept, so a few draws cost a few steps whatever n is; a long run of draws
// moves to a plain array of the places.
class TailSample {
public:
    TailSample(const Pcg64& generator, std::uint64_t n, std::uint64_t size);
    // The next position; false once `size` positions are out.
    bool next(std::uint64_t& position);

private:
    std::uint64_t at(std::uint64_t i) const;

    Pcg64 generator_;
    std::uint64_t n_, first_, i_;
    std::unordered_map<std::uint64_t, std::uint64_t> moved_;  // places whose value a swap changed
    std::vector<std::uint32_t> places_;                        // every place's value, once in use
};

}  // namespace tvx::kernels
