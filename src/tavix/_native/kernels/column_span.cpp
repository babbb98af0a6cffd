/*
 * Keeps a growing orthonormal basis built by projection; add and holds both call project to split
 * a column into coefficients on the basis and a remainder, then within compares the remainder
 * against a tolerance scaled to the column's own norm. add appends the normalized remainder and a
 * new factor column; holds solves the triangular factor to express the column through the added
 * columns. basis_of_ and norms_ are indexed in add order, rejected columns included.
 */
#include "kernels/column_span.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx::kernels {

namespace {

double dot(const double* a, const double* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

ColumnSpan::ColumnSpan(std::size_t rows) : rows_(rows) {}

bool ColumnSpan::within(double rest_norm, double norm) const {
    // With 500 rows the scale is 1000 * 2.2e-16, about 2.2e-13; zero rows or a non-finite norm
    // always give false.
    const double scale = double(std::max<std::size_t>(rows_, 1000)) * std::numeric_limits<double>::epsilon();
    return rows_ > 0 && std::isfinite(norm) && std::isfinite(rest_norm) && rest_norm <= scale * norm;
}

void ColumnSpan::project(const double* column, std::vector<double>& rest, std::vector<double>& along,
                         double& norm) const {
    rest.assign(column, column + rows_);
    norm = std::sqrt(dot(column, column, rows_));
    along.assign(basis_.size(), 0.0);
    // Two passes: what the first leaves of the basis directions (its rounding) the second takes.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t b = 0; b < basis_.size(); ++b) {
            const double h = dot(basis_[b].data(), rest.data(), rows_);
            // The coefficient of each basis column adds up over both passes.
            along[b] += h;
            const double* q = basis_[b].data();
            for (std::size_t i = 0; i < rows_; ++i) rest[i] -= h * q[i];
        }
    }
}

bool ColumnSpan::add(const double* column) {
    std::vector<double> rest, along;
    double norm = 0.0;
    project(column, rest, along, norm);
    const double rest_norm = std::sqrt(dot(rest.data(), rest.data(), rows_));
    // Norms are kept for every column, even rejected ones, so positions match the order of add
    // calls.
    norms_.push_back(norm);
    if (within(rest_norm, norm)) {
        basis_of_.push_back(-1);
        return false;
    }
    for (double& v : rest) v /= rest_norm;
    // The remainder's norm becomes the diagonal entry, so factor_[j] holds column j's coefficients
    // on basis columns 0..j.
    along.push_back(rest_norm);
    basis_of_.push_back(static_cast<int>(basis_.size()));
    basis_.push_back(std::move(rest));
    factor_.push_back(std::move(along));
    return true;
}

bool ColumnSpan::holds(const double* column, std::vector<std::size_t>* parts) const {
    std::vector<double> rest, along;
    double norm = 0.0;
    project(column, rest, along, norm);
    if (!within(std::sqrt(dot(rest.data(), rest.data(), rows_)), norm)) return false;
    if (parts) {
        // The column is basis * along = (added columns) * factor^-1 * along: back-substitution.
        const std::size_t k = basis_.size();
        std::vector<double> c(k, 0.0);
        // The loop runs j from k-1 down to 0 without unsigned wraparound, solving along[j] = sum
        // over m >= j of factor_[m][j] * c[m].
        for (std::size_t j = k; j-- > 0;) {
            double s = along[j];
            for (std::size_t m = j + 1; m < k; ++m) s -= factor_[m][j] * c[m];
            c[j] = s / factor_[j][j];
        }
        // sqrt(eps) is about 1.49e-8, so a column of norm 4 drops parts contributing at most about
        // 6e-8.
        const double least = std::sqrt(std::numeric_limits<double>::epsilon()) * norm;
        parts->clear();
        // Columns that added nothing (basis_of_ -1) are skipped.
        for (std::size_t a = 0; a < basis_of_.size(); ++a)
            if (basis_of_[a] >= 0 && std::fabs(c[static_cast<std::size_t>(basis_of_[a])]) * norms_[a] > least)
                parts->push_back(a);
    }
    return true;
}

}  // namespace tvx::kernels
