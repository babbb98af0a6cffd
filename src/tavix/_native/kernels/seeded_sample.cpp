#include "kernels/seeded_sample.hpp"

#include <algorithm>

namespace tvx::kernels {

namespace {

using u128 = unsigned __int128;

u128 join(std::uint64_t high, std::uint64_t low) { return (static_cast<u128>(high) << 64) | low; }

}  // namespace

Pcg64::Pcg64(std::uint64_t state_high, std::uint64_t state_low, std::uint64_t inc_high, std::uint64_t inc_low,
             bool has_uint32, std::uint32_t uinteger)
    : state_(join(state_high, state_low)), inc_(join(inc_high, inc_low)), has_uint32_(has_uint32),
      uinteger_(uinteger) {}

std::uint64_t Pcg64::next64() {
    // PCG's default 128-bit multiplier; the state steps first, then gives its output.
    static const u128 multiplier = join(2549297995355413924ULL, 4865540595714422341ULL);
    state_ = state_ * multiplier + inc_;
    const std::uint64_t x = static_cast<std::uint64_t>(state_ >> 64) ^ static_cast<std::uint64_t>(state_);
    const unsigned rotation = static_cast<unsigned>(state_ >> 122);
    return (x >> rotation) | (x << ((64u - rotation) & 63u));
}

std::uint32_t Pcg64::next32() {
    // A 64-bit output serves two 32-bit draws: its low half now, its high half next time.
    if (has_uint32_) {
        has_uint32_ = false;
        return uinteger_;
    }
    const std::uint64_t next = next64();
    has_uint32_ = true;
    uinteger_ = static_cast<std::uint32_t>(next >> 32);
    return static_cast<std::uint32_t>(next);
}

std::uint32_t Pcg64::bounded(std::uint32_t range) {
    const std::uint32_t excluded = range + 1;
    std::uint64_t m = static_cast<std::uint64_t>(next32()) * excluded;
    std::uint32_t leftover = static_cast<std::uint32_t>(m);
    if (leftover < excluded) {
        const std::uint32_t threshold = (UINT32_MAX - range) % excluded;
        while (leftover < threshold) {
            m = static_cast<std::uint64_t>(next32()) * excluded;
            leftover = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

bool tail_shuffled(std::uint64_t n, std::uint64_t size) {
    return n > 10000 && size > n / 50 && size < n && n < 0xFFFFFFFFULL;
}

TailSample::TailSample(const Pcg64& generator, std::uint64_t n, std::uint64_t size)
    : generator_(generator), n_(n), first_(std::max<std::uint64_t>(n - size, 1)), i_(n) {}

namespace {

// Swaps kept one by one before the places move to a plain array.
constexpr std::size_t kSparseSteps = 1024;

}  // namespace

std::uint64_t TailSample::at(std::uint64_t i) const {
    const auto found = moved_.find(i);
    return found == moved_.end() ? i : found->second;
}

bool TailSample::next(std::uint64_t& position) {
    // numpy shuffles places n-1, n-2, ..., first, each with a place at or before it; a place is
    // settled once its step is done, as the later steps only touch places before it.
    if (i_ <= first_) return false;
    const std::uint64_t i = --i_;
    const std::uint64_t j = generator_.bounded(static_cast<std::uint32_t>(i));
    if (places_.empty() && moved_.size() >= kSparseSteps) {
        places_.resize(n_);
        for (std::uint64_t k = 0; k < n_; ++k) places_[k] = static_cast<std::uint32_t>(k);
        for (const auto& m : moved_) places_[m.first] = static_cast<std::uint32_t>(m.second);
        moved_.clear();
    }
    if (!places_.empty()) {
        position = places_[j];
        places_[j] = places_[i];
        return true;
    }
    const std::uint64_t settled = at(j), displaced = at(i);
    moved_[j] = displaced;
    position = settled;
    return true;
}

}  // namespace tvx::kernels
