// Runs every registered kernel test case; exits non-zero when any check fails.
#include <cstdio>
#include <exception>

#include "check.hpp"

namespace kt {
namespace {

struct Case {
    const char* name;
    Body body;
};

// The vector is a function-local static, built on first call, so Register constructors running
// during static initialisation of any file can append to it.
std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

int failures_in_case = 0;

}  // namespace

Register::Register(const char* name, Body body) { cases().push_back({name, body}); }

// Every failure is counted, but only the first five of a case are printed.
void fail(const char* file, int line, const std::string& what) {
    if (++failures_in_case <= 5) std::printf("  %s:%d: check failed: %s\n", file, line, what.c_str());
}

}  // namespace kt

int main() {
    std::printf("instruction level %d of %d on this processor\n", tvx::kernels::vector_level(),
                tvx::kernels::best_vector_level());
    int passed = 0, failed = 0;
    for (const kt::Case& c : kt::cases()) {
        // Reset before each body so a case reports only its own failures.
        kt::failures_in_case = 0;
        try {
            c.body();
        } catch (const std::exception& e) {
            // A thrown exception ends that body and counts as one failed check.
            kt::fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        if (kt::failures_in_case == 0) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL %s (%d failed checks)\n", c.name, kt::failures_in_case);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
