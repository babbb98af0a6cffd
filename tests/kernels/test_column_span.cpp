// The span test of design columns: a repeated column, a constant and an exact sum lie in the span
// (at every scale, with the columns that make them up named), a column that only looks alike does
// not.
#include <cmath>
#include <vector>

#include "check.hpp"
#include "kernels/column_span.hpp"

namespace {

namespace K = tvx::kernels;

using Column = std::vector<double>;

Column random_column(kt::Rng& rng, std::size_t rows, double scale) {
    Column c(rows);
    for (double& v : c) v = (rng.unit() - 0.5) * scale;
    return c;
}

// The constant, then `k` random columns of scales 1e-3 .. 1e3.
std::vector<Column> random_design(kt::Rng& rng, std::size_t rows, std::size_t k) {
    std::vector<Column> cols{Column(rows, 1.0)};
    for (std::size_t j = 0; j < k; ++j) cols.push_back(random_column(rng, rows, std::pow(10.0, double(j % 7) - 3.0)));
    return cols;
}

K::ColumnSpan span_of(const std::vector<Column>& cols) {
    K::ColumnSpan span(cols.front().size());
    for (const Column& c : cols) span.add(c.data());
    return span;
}

}  // namespace

TEST_CASE(column_span_finds_repeats_constants_and_sums) {
    kt::Rng rng(55);
    for (std::size_t rows : {3u, 10u, 200u, 20000u}) {
        for (std::size_t k : {1u, 5u, 30u}) {
            if (k + 1 >= rows) continue;
            std::vector<Column> cols = random_design(rng, rows, k);
            K::ColumnSpan span = span_of(cols);
            std::vector<std::size_t> parts;
            for (double scale : {1e-9, 1.0, 1e9}) {
                const std::size_t j = 1 + rng.below(k);
                Column twin = cols[j];
                for (double& v : twin) v *= scale;
                CHECK(span.holds(twin.data(), &parts));
                CHECK(parts == (std::vector<std::size_t>{j}));
                Column level(rows, -2.5 * scale);
                CHECK(span.holds(level.data(), &parts));
                CHECK(parts == (std::vector<std::size_t>{0}));
            }
            if (k >= 2) {
                Column sum(rows);
                for (std::size_t i = 0; i < rows; ++i) sum[i] = cols[1][i] + cols[2][i];
                CHECK(span.holds(sum.data(), &parts));
                CHECK(parts == (std::vector<std::size_t>{1, 2}));
            }
            // a column that only looks like one of them: its own part is far above the bound
            Column alike = cols[1];
            for (double& v : alike) v += 1e-6 * std::fabs(cols[1][0]) * (rng.unit() - 0.5);
            CHECK(!span.holds(alike.data()));
            Column fresh = random_column(rng, rows, 1.0);
            CHECK(!span.holds(fresh.data()));
        }
    }
}

TEST_CASE(column_span_skips_repeated_columns_and_refuses_missing_values) {
    kt::Rng rng(7);
    std::vector<Column> cols = random_design(rng, 50, 3);
    K::ColumnSpan span(50);
    for (const Column& c : cols) CHECK(span.add(c.data()));
    CHECK(!span.add(cols[2].data()));  // nothing new: added as a column of no part
    Column zero(50, 0.0);
    CHECK(!span.add(zero.data()));
    std::vector<std::size_t> parts;
    Column twice = cols[2];
    for (double& v : twice) v *= 2.0;
    CHECK(span.holds(twice.data(), &parts));
    CHECK(parts == (std::vector<std::size_t>{2}));
    Column gap = cols[1];
    gap[3] = std::nan("");
    CHECK(!span.holds(gap.data()));
    gap[3] = INFINITY;
    CHECK(!span.holds(gap.data()));
    K::ColumnSpan empty_rows(0);
    CHECK(!empty_rows.holds(nullptr));
}
