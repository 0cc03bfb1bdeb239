#include "projection/lanczos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "common/random.hpp"
#include "projection/linalg.hpp"

namespace korvane::projection {
namespace {

constexpr std::size_t kComponents = 3;
constexpr std::size_t kRestarts = kComponents - 1;
// A new basis vector this small next to the operator's scale means the basis spans an invariant
// subspace; normalising it would only amplify rounding noise.
constexpr double kBreakdown = 1e-12;
// Below this many basis vectors convergence is checked after every step; beyond, every few
// steps, since each check solves the whole tridiagonal problem.
constexpr std::size_t kCheckEveryStepUpTo = 48;
constexpr std::size_t kCheckInterval = 4;

// Eigenvalues and eigenvectors of the symmetric tridiagonal matrix with diagonal `diag` and
// off-diagonal `off` (off[i] couples i and i + 1), by the implicit QL method with Wilkinson
// shifts. On return diag holds the eigenvalues (unsorted) and column i of the row-major m×m
// matrix z the unit eigenvector of diag[i].
void tridiagonal_eigen(std::vector<double>& diag, std::vector<double> off, std::vector<double>& z) {
    const std::size_t m = diag.size();
    z.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) z[i * m + i] = 1.0;
    off.resize(m, 0.0);
    if (m > 0) off[m - 1] = 0.0;
    for (std::size_t l = 0; l < m; ++l) {
        for (int iteration = 0; iteration < 64; ++iteration) {
            std::size_t split = l;
            for (; split + 1 < m; ++split) {
                const double scale = std::fabs(diag[split]) + std::fabs(diag[split + 1]);
                if (std::fabs(off[split]) <= std::numeric_limits<double>::epsilon() * scale) break;
            }
            if (split == l) break;
            double g = (diag[l + 1] - diag[l]) / (2.0 * off[l]);
            double r = std::hypot(g, 1.0);
            g = diag[split] - diag[l] + off[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            bool deflated = false;
            for (std::size_t i = split; i-- > l;) {
                double f = s * off[i];
                const double b = c * off[i];
                r = std::hypot(f, g);
                off[i + 1] = r;
                if (r == 0.0) {
                    diag[i + 1] -= p;
                    off[split] = 0.0;
                    deflated = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = diag[i + 1] - p;
                r = (diag[i] - g) * s + 2.0 * c * b;
                p = s * r;
                diag[i + 1] = g + p;
                g = c * r - b;
                for (std::size_t k = 0; k < m; ++k) {
                    f = z[k * m + i + 1];
                    z[k * m + i + 1] = s * z[k * m + i] + c * f;
                    z[k * m + i] = c * z[k * m + i] - s * f;
                }
            }
            if (deflated) continue;
            diag[l] -= p;
            off[l] = g;
            off[split] = 0.0;
        }
    }
}

struct RitzPairs {
    std::vector<double> values;       // the largest min(m, 3), largest first
    std::vector<std::size_t> columns; // their eigenvector columns in z
    std::vector<double> z;            // m×m eigenvectors of the tridiagonal matrix
};

RitzPairs ritz_pairs(const std::vector<double>& alpha, const std::vector<double>& beta) {
    RitzPairs out;
    std::vector<double> values = alpha;
    tridiagonal_eigen(values, std::vector<double>(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(alpha.size() - 1)), out.z);
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    order.resize(std::min(order.size(), kComponents));
    for (std::size_t column : order) out.values.push_back(values[column]);
    out.columns = std::move(order);
    return out;
}

// w −= Σ_j (q_j·w)·q_j over the basis, twice (classical Gram–Schmidt needs the second pass to
// keep the basis orthogonal to working precision). Returns the total coefficient on the last
// basis vector.
double orthogonalise(const std::vector<double>& basis, std::size_t count, std::size_t n, std::vector<double>& w,
                     std::vector<double>& coefficients) {
    double on_last = 0.0;
    coefficients.resize(count);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; j < count; ++j) coefficients[j] = linalg::dot(basis.data() + j * n, w.data(), n);
        for (std::size_t j = 0; j < count; ++j) linalg::axpy(-coefficients[j], basis.data() + j * n, w.data(), n);
        if (count > 0) on_last += coefficients[count - 1];
    }
    return on_last;
}

}  // namespace

SpectralComponents lanczos_leading_eigenpairs(std::size_t n, const LanczosSettings& settings,
                                              const SymmetricProduct& product) {
    SpectralComponents out;
    std::uint64_t state = settings.seed;
    std::array<std::vector<double>, kComponents> starts;
    for (auto& s : starts) s = random::gaussian_vector(state, n);
    for (auto& v : out.vectors) v.assign(n, 0.0);
    if (n == 0) return out;

    const std::size_t max_basis = std::min(n, std::max<std::size_t>(settings.max_basis, kComponents));
    std::vector<double> basis;  // row j is basis vector j
    basis.reserve(std::min(max_basis, std::size_t{64}) * n);
    std::vector<double> alpha, beta;  // beta[j] couples basis vectors j and j + 1
    std::vector<double> w(n), coefficients;
    std::size_t restarts = 0;

    // Appends w / |w| to the basis; false when w has no length left.
    const auto append = [&](double length) {
        if (!(length > 0.0)) return false;
        for (double& x : w) x /= length;
        basis.insert(basis.end(), w.begin(), w.end());
        return true;
    };

    w = starts[0];
    if (!append(linalg::norm(w))) return out;
    std::size_t count = 0;
    double scale = 0.0;
    RitzPairs ritz;
    for (;;) {
        count = basis.size() / n;
        product(std::span<const double>(basis.data() + (count - 1) * n, n), w);
        alpha.push_back(orthogonalise(basis, count, n, w, coefficients));
        const double length = linalg::norm(w);
        beta.push_back(length);
        scale = std::max(scale, std::fabs(alpha.back()));

        const bool full = count >= max_basis;
        const bool breakdown = length <= kBreakdown * scale;
        const bool check = full || count <= kCheckEveryStepUpTo || count % kCheckInterval == 0;
        if (check || breakdown) {
            ritz = ritz_pairs(alpha, beta);
            bool converged = ritz.values.size() == kComponents;
            const double bound = settings.tolerance * std::max(std::fabs(ritz.values.front()), scale);
            for (std::size_t c : ritz.columns) converged = converged && length * std::fabs(ritz.z[(count - 1) * count + c]) <= bound;
            if (full || (converged && !breakdown)) break;
        }
        if (!breakdown) {
            append(length);
            continue;
        }
        // An invariant subspace: any eigenvalue it lacks (another copy of a repeated one, say) is
        // reached from a fresh direction orthogonal to it.
        beta.back() = 0.0;
        bool extended = false;
        while (!extended && restarts < kRestarts) {
            w = starts[++restarts];
            const double before = linalg::norm(w);
            orthogonalise(basis, count, n, w, coefficients);
            const double after = linalg::norm(w);
            extended = after > 1e-8 * before && append(after);
        }
        if (!extended) break;
    }

    count = alpha.size();
    for (std::size_t k = 0; k < ritz.columns.size(); ++k) {
        std::vector<double>& y = out.vectors[k];
        const std::size_t column = ritz.columns[k];
        for (std::size_t j = 0; j < count; ++j) linalg::axpy(ritz.z[j * count + column], basis.data() + j * n, y.data(), n);
        const double length = linalg::norm(y);
        if (length > 0.0)
            for (double& x : y) x /= length;
        if (linalg::dot(y, starts[k]) < 0.0)
            for (double& x : y) x = -x;
        out.values[k] = ritz.values[k];
    }
    return out;
}

}  // namespace korvane::projection
