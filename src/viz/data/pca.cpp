#include "viz/data/pca.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace transformer_kolu::viz::data::pca {

namespace {

constexpr int kMaxSweeps = 100;

// Sums in index order over the common length.
double dot(std::span<const double> a, std::span<const double> b) {
    const size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (size_t i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}

// The mean of the rows over `width` columns, each row adding over the columns it has.
std::vector<double> column_mean(const std::vector<std::vector<double>>& rows, size_t width,
                                 double count) {
    std::vector<double> mean(width, 0.0);
    for (const auto& row : rows) {
        const size_t m = std::min(row.size(), width);
        for (size_t j = 0; j < m; j++) mean[j] += row[j];
    }
    for (auto& v : mean) v /= count;
    return mean;
}

std::vector<double> minus(std::span<const double> row, std::span<const double> mean) {
    const size_t m = std::min(row.size(), mean.size());
    std::vector<double> c(m);
    for (size_t j = 0; j < m; j++) c[j] = row[j] - mean[j];
    return c;
}

// Key whose signed order is IEEE 754's total order: -NaN < -inf < ... < -0 < +0 < ... < +NaN.
int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<int64_t>(x);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// +1 or -1 by the sign bit (so -1 for -0), NaN for NaN.
double sign_of(double x) {
    if (std::isnan(x)) return x;
    return std::signbit(x) ? -1.0 : 1.0;
}

// Cyclic Jacobi on the symmetric n x n matrix `a` (row-major, in place); `v` starts as the
// identity and ends holding the eigenvectors as columns. The stop rule and the update order are
// fixed so the result is reproducible bit for bit.
void jacobi(std::vector<double>& a, std::vector<double>& v, size_t n) {
    const double eps2 = std::ldexp(1.0, -104);  // the square of the f64 machine epsilon
    for (int sweep = 0; sweep < kMaxSweeps; sweep++) {
        double off = 0.0, diag = 0.0;
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < n; j++) {
                const double x = a[i * n + j];
                if (i == j) {
                    diag += x * x;
                } else {
                    off += x * x;
                }
            }
        }
        // fmax takes the normal floor over a NaN diagonal; a NaN `off` never compares true.
        if (off <= eps2 * std::fmax(diag, std::numeric_limits<double>::min())) return;
        for (size_t p = 0; p + 1 < n; p++) {
            for (size_t q = p + 1; q < n; q++) {
                const double apq = a[p * n + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
                const double t =
                    sign_of(theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (size_t k = 0; k < n; k++) {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (size_t j = 0; j < n; j++) {
                    const double apj = a[p * n + j], aqj = a[q * n + j];
                    a[p * n + j] = c * apj - s * aqj;
                    a[q * n + j] = s * apj + c * aqj;
                }
                for (size_t k = 0; k < n; k++) {
                    const double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    // Not converged after the last sweep: the rotations so far stand.
}

}  // namespace

View fit(const std::vector<std::vector<double>>& rows) {
    const size_t n = rows.size();
    const size_t d = n == 0 ? 0 : rows[0].size();
    View view;
    view.mean = n == 0 ? std::vector<double>{} : column_mean(rows, d, static_cast<double>(n));
    view.shares = {0.0, 0.0, 0.0};

    std::vector<std::vector<double>> centred;
    centred.reserve(n);
    for (const auto& row : rows) centred.push_back(minus(row, view.mean));

    // The Gram matrix is symmetric bit for bit: each product and its summation order are the
    // same both ways round.
    std::vector<double> a(n * n), v(n * n, 0.0);
    for (size_t i = 0; i < n; i++) {
        for (size_t j = i; j < n; j++) a[i * n + j] = a[j * n + i] = dot(centred[i], centred[j]);
        v[i * n + i] = 1.0;
    }
    double trace = 0.0;
    for (size_t i = 0; i < n; i++) trace += a[i * n + i];

    jacobi(a, v, n);

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return total_order_key(a[x * n + x]) > total_order_key(a[y * n + y]);
    });

    for (size_t k = 0; k < 3; k++) {
        auto& axis = view.axes[k];
        axis.assign(d, 0.0);
        if (k >= n) continue;
        const size_t idx = order[k];
        for (size_t i = 0; i < n; i++) {
            const double w = v[i * n + idx];
            const auto& c = centred[i];
            for (size_t j = 0; j < c.size(); j++) axis[j] += w * c[j];
        }
        double norm2 = 0.0;
        for (double x : axis) norm2 += x * x;
        // A true axis has squared length equal to its eigenvalue. The Gram matrix always has a
        // null direction (the centred rows sum to zero), and a cloud of rank below 3 has more:
        // their combinations of the rows are rounding noise of squared length near eps^2 times
        // the trace, which normalising would blow up into a spurious unit axis lying inside the
        // cloud's span (so that `kept` exceeds 1). An eigenvalue within eps times the trace is
        // not told apart from 0 by the solver, so such an axis is undefined: zeros, share 0.
        if (!(norm2 > trace * std::numeric_limits<double>::epsilon())) {
            std::fill(axis.begin(), axis.end(), 0.0);
            continue;
        }
        const double norm = std::sqrt(norm2);
        for (auto& x : axis) x /= norm;
        view.shares[k] = trace > 0.0 ? a[idx * n + idx] / trace : 0.0;
    }
    return view;
}

std::array<double, 3> View::project(std::span<const double> row) const {
    const auto c = minus(row, mean);
    return {dot(c, axes[0]), dot(c, axes[1]), dot(c, axes[2])};
}

double View::kept(const std::vector<std::vector<double>>& rows) const {
    if (rows.empty()) return 0.0;
    const auto own_mean =
        column_mean(rows, rows[0].size(), static_cast<double>(rows.size()));
    double captured = 0.0, total = 0.0;
    for (const auto& row : rows) {
        const auto c = minus(row, own_mean);
        const double p0 = dot(c, axes[0]), p1 = dot(c, axes[1]), p2 = dot(c, axes[2]);
        captured += p0 * p0 + p1 * p1 + p2 * p2;
        total += dot(c, c);
    }
    return total > 0.0 ? captured / total : 0.0;
}

}  // namespace transformer_kolu::viz::data::pca
