// A small test harness for the kernel tests: cases register themselves, CHECK records a failed
// condition with its place, and the program ends with "N passed, N failed".
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/vector_levels.hpp"

namespace kt {

// The instruction levels this processor has, one at a time first: a kernel's *_at / *_on form is
// compared on each of them against its one-at-a-time path and a plain reference.
inline std::vector<int> vector_levels() {
    std::vector<int> levels;
    for (int level = 0; level < tvx::kernels::kVectorLevels; ++level)
        if (tvx::kernels::has_vector_level(level)) levels.push_back(level);
    return levels;
}

using Body = void (*)();

// Adds a case to the run; used by TEST_CASE at namespace scope.
struct Register {
    Register(const char* name, Body body);
};

// Records a failed check of the running case (printed for the first few of each case).
void fail(const char* file, int line, const std::string& what);

template <class A, class B>
std::string show_pair(const char* a_text, const char* b_text, const A& a, const B& b) {
    std::ostringstream out;
    out.precision(17);
    out << a_text << " == " << b_text << " (" << a << " vs " << b << ")";
    return out.str();
}

// Deterministic random numbers that read the same with every standard library: the engine's output
// is fixed by the standard, the distributions are not, so they are made here.
struct Rng {
    std::mt19937_64 engine;
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    std::uint64_t bits() { return engine(); }
    // Uniform in [0, n) (n > 0); the bias of the modulo is immaterial for tests.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
    // Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(engine() >> 11) * 0x1p-53; }
    bool coin(double p = 0.5) { return unit() < p; }
};

}  // namespace kt

#define KT_JOIN2(a, b) a##b
#define KT_JOIN(a, b) KT_JOIN2(a, b)
#define TEST_CASE(name)                                                    \
    static void name();                                                    \
    static const kt::Register KT_JOIN(name, _registered){#name, &name};    \
    static void name()

#define CHECK(cond)                                        \
    do {                                                   \
        if (!(cond)) kt::fail(__FILE__, __LINE__, #cond);  \
    } while (0)

#define CHECK_EQ(a, b)                                                                   \
    do {                                                                                 \
        const auto& kt_a = (a);                                                          \
        const auto& kt_b = (b);                                                          \
        if (!(kt_a == kt_b)) kt::fail(__FILE__, __LINE__, kt::show_pair(#a, #b, kt_a, kt_b)); \
    } while (0)
