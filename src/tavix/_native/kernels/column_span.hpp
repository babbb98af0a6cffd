// Whether a column of a regression's design repeats what other columns already hold: the span of
// columns, grown one column at a time, and the test of a column against it, on the column's own
// scale.
#pragma once

#include <cstddef>
#include <vector>

namespace tvx::kernels {

// The span of the columns added so far, each `rows` long, held as an orthonormal basis (classical
// Gram-Schmidt with a second pass, which keeps the basis orthogonal to the last bits) together with
// the triangular factor that maps the basis back onto the added columns.
//
// A column lies in the span when its part outside the span is at most its own norm times the
// rows (at least 1000) times the machine epsilon: a bound on the scale of the column itself. A
// column that is another column, a constant or a sum of other columns (up to the rounding of that
// sum) lies within it; one that only looks alike (a correlation of 0.999999) stays far above it. A
// column holding a missing or infinite value lies in no span.
class ColumnSpan {
public:
    explicit ColumnSpan(std::size_t rows);

    // Adds the column unless it lies in the span already; whether it was added.
    bool add(const double* column);

    // Whether the column lies in the span. When it does and `parts` is not null, `parts` receives
    // the positions (in the order added) of the columns it is made of: those whose coefficient in
    // the column, times their own norm, is above the square root of the machine epsilon times the
    // column's norm. A column that added nothing to the span is never a part.
    bool holds(const double* column, std::vector<std::size_t>* parts = nullptr) const;

    std::size_t rows() const { return rows_; }

private:
    // The part of `column` outside the span (into `rest`), its coefficients on the basis (`along`)
    // and the column's own norm.
    void project(const double* column, std::vector<double>& rest, std::vector<double>& along, double& norm) const;
    bool within(double rest_norm, double norm) const;

    std::size_t rows_;
    std::vector<std::vector<double>> basis_;   // orthonormal columns
    std::vector<std::vector<double>> factor_;  // factor_[j][i]: basis i's share of basis column j (i <= j)
    std::vector<int> basis_of_;                // per added column: its basis column, or -1
    std::vector<double> norms_;                // per added column: its norm
};

}  // namespace tvx::kernels
