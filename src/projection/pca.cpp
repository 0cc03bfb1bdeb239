#include "projection/pca.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/random.hpp"
#include "common/simd.hpp"
#include "geometry/conversions.hpp"
#include "projection/gram.hpp"
#include "projection/linalg.hpp"

namespace korvane::projection {
namespace {

using geometry::kEpsilon;

constexpr std::uint64_t kPowerIterationSeed = 0xDEADBEEF;
constexpr int kMaxIterations = 200;
constexpr double kConvergence = 1e-10;

// Rows per chunk of a pass over the corpus: a few hundred KiB of input each. Depends on d only,
// so the summation order, and with it every bit of the result, is fixed by the input shape.
std::size_t row_grain(std::size_t d) { return std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(d, 1)); }

// Inputs below this many values are not worth waking the pool for.
constexpr std::size_t kParallelValues = 1 << 16;

// out = Σ_i (row i's contribution), where add_row(i, acc) adds d values into acc. Partials per
// chunk are summed in chunk order, so the result is the same for any thread count.
template <class AddRow>
void sum_over_rows(std::size_t n, std::size_t d, std::vector<double>& partials, std::vector<double>& out,
                   AddRow&& add_row) {
    const std::size_t grain = row_grain(d);
    const std::size_t chunks = parallel::chunk_count(n, grain);
    partials.assign(chunks * d, 0.0);
    parallel::for_each_chunk(
        n, grain,
        [&](std::size_t chunk, std::size_t begin, std::size_t end) {
            double* acc = partials.data() + chunk * d;
            for (std::size_t i = begin; i < end; ++i) add_row(i, acc);
        },
        n * d >= kParallelValues ? 0 : n + 1);
    out.assign(d, 0.0);
    for (std::size_t c = 0; c < chunks; ++c) linalg::axpy(1.0, partials.data() + c * d, out.data(), d);
}

// out = (XᵀX) v for the n×d matrix X whose rows `accumulate_row` adds as (row · v) · row.
template <class AccumulateRow>
void gram_product(std::size_t n, std::size_t d, const std::vector<double>& v, std::vector<double>& out,
                  std::vector<double>& partials, AccumulateRow&& accumulate_row) {
    sum_over_rows(n, d, partials, out, [&](std::size_t i, double* acc) { accumulate_row(i, v.data(), acc); });
}

void normalize_in_place(std::vector<double>& v) {
    const double m = linalg::norm(v);
    if (m > kEpsilon)
        for (double& x : v) x /= m;
}

// Power iteration with Gram–Schmidt deflation against the components already found, on the
// operator (1/n)·XᵀX given by `product`.
template <class Product>
Eigen3 power_iterate(std::size_t n, std::size_t d, Product&& product) {
    Eigen3 result;
    std::uint64_t state = kPowerIterationSeed;
    std::vector<double> w(d);
    for (int k = 0; k < 3; ++k) {
        std::vector<double> v = random::gaussian_vector(state, d);
        normalize_in_place(v);
        double lambda = 0.0;
        for (int iteration = 1;; ++iteration) {
            product(v, w);
            for (int j = 0; j < k; ++j) {
                const auto& u = result.vectors[static_cast<std::size_t>(j)];
                linalg::axpy(-linalg::dot(w, u), u.data(), w.data(), d);
            }
            const double m = linalg::norm(w);
            if (m > kEpsilon)
                for (double& x : w) x /= m;
            if (m < kEpsilon) break;  // v stays the component, with the previous estimate
            lambda = m / static_cast<double>(n);
            const double change = std::max(1.0 - std::fabs(linalg::dot(w, v)), 0.0);
            v.swap(w);
            if (change < kConvergence || iteration == kMaxIterations) break;
        }
        result.vectors[static_cast<std::size_t>(k)] = std::move(v);
        result.values[static_cast<std::size_t>(k)] = lambda;
    }
    return result;
}

std::optional<ProjectionError> validate_weights(const RowsView& embeddings, std::span<const double> weights) {
    if (weights.size() != embeddings.size()) return ProjectionError{LengthMismatch{embeddings.size(), weights.size()}};
    return std::nullopt;
}

// Row arithmetic on double or float rows; a float widens exactly, and the operations and their
// order are those of linalg::dot, linalg::axpy and magnitude, so both give the same bits.
template <class T>
double row_dot(const T* a, const double* b, std::size_t n) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        return linalg::dot(a, b, n);
    } else {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            s0 += static_cast<double>(a[i]) * b[i];
            s1 += static_cast<double>(a[i + 1]) * b[i + 1];
            s2 += static_cast<double>(a[i + 2]) * b[i + 2];
            s3 += static_cast<double>(a[i + 3]) * b[i + 3];
        }
        for (; i < n; ++i) s0 += static_cast<double>(a[i]) * b[i];
        return (s0 + s1) + (s2 + s3);
    }
}

template <class T>
void row_axpy(double alpha, const T* x, double* y, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * static_cast<double>(x[i]);
}

template <class T>
double row_magnitude(std::span<const T> e) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        return magnitude(e);
    } else {
        double sum = 0.0;
        for (const T v : e) sum += static_cast<double>(v) * static_cast<double>(v);
        return norm_from(e.data(), e.size(), sum);
    }
}

// The training rows are sqrt(w_i)·(u_i − mean) with u_i the normalised embedding. They are
// never materialised: a pass reads the caller's embeddings and centres on the fly, so a fit
// needs no memory beyond its input.
template <class Rows>
struct CentredCorpus {
    const Rows& embeddings;
    std::vector<double> inverse_norm;  // 1/|e_i|, or 0 for a (near-)zero embedding
    std::vector<double> root_weight;   // sqrt(w_i)
    std::vector<double> mean;
    std::size_t d;

    // Normalised embedding i, or the first basis vector for a zero one, dotted with x.
    double unit_dot(std::size_t i, const double* x) const {
        return inverse_norm[i] == 0.0 ? x[0] : row_dot(embeddings[i].data(), x, d) * inverse_norm[i];
    }
    void add_unit(std::size_t i, double alpha, double* out) const {
        if (inverse_norm[i] == 0.0)
            out[0] += alpha;
        else
            row_axpy(alpha * inverse_norm[i], embeddings[i].data(), out, d);
    }
};

// When d <= n the d×d Gram matrix is no larger than the corpus, and building it once (a blocked,
// cache-friendly pass) makes every power-iteration product a d×d one instead of a pass over all
// n rows. Beyond this width the rows are streamed each iteration instead.
constexpr std::size_t kMaxGramWidth = 4096;
constexpr std::size_t kGramBlockRows = 128;

bool use_gram(std::size_t n, std::size_t d) { return d <= n && d <= kMaxGramWidth; }

// XᵀX of the centred rows (full, symmetric), each row written into a block as it is centred.
template <class Rows>
std::vector<double> centred_gram(const CentredCorpus<Rows>& corpus, std::size_t n) {
    const std::size_t d = corpus.d, width = gram_width(d);
    // Partial matrices per chunk, summed in chunk order; their number depends only on n and d
    // and is capped so the partials stay smaller than the corpus.
    const std::size_t chunks = std::clamp<std::size_t>(n / (8 * d), 1, 16);
    const std::size_t grain = (n + chunks - 1) / chunks;
    std::vector<std::vector<double>> partials(parallel::chunk_count(n, grain));
    parallel::for_each_chunk(n, grain, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        std::vector<double>& c = partials[chunk];
        c.assign(width * width, 0.0);
        std::vector<double> block(kGramBlockRows * width, 0.0), row(width, 0.0);
        for (std::size_t first = begin; first < end; first += kGramBlockRows) {
            const std::size_t rows = std::min(kGramBlockRows, end - first);
            for (std::size_t k = 0; k < rows; ++k) {
                const std::size_t i = first + k;
                std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(d), 0.0);
                corpus.add_unit(i, corpus.root_weight[i], row.data());
                for (std::size_t j = 0; j < d; ++j) row[j] -= corpus.root_weight[i] * corpus.mean[j];
                store_panel_row(block.data(), rows, k, row.data(), width);
            }
            accumulate_gram_upper(c.data(), block.data(), rows, width);
        }
    });
    std::vector<double> gram(width * width, 0.0);
    for (const auto& c : partials)
        for (std::size_t a = 0; a < width; ++a) linalg::axpy(1.0, c.data() + a * width + a, gram.data() + a * width + a, width - a);
    symmetrize_from_upper(gram, width);
    return gram;
}

// An upper bound on (λ1 + λ2 + λ3) / trace for the power iteration on `gram`: each estimate is
// the length of a product with a unit vector, so at most the largest absolute row sum. The
// margin covers the rounding of the products and of the ratio many times over.
double ratio_bound(const std::vector<double>& gram, std::size_t d, std::size_t width, double trace, std::size_t n) {
    if (trace / static_cast<double>(n) < kEpsilon) return 1.0;
    double largest = 0.0;
    for (std::size_t a = 0; a < d; ++a) {
        double sum = 0.0;
        for (std::size_t b = 0; b < d; ++b) sum += std::fabs(gram[a * width + b]);
        largest = std::max(largest, sum);
    }
    return std::min(1.0, 3.0 * largest / trace * (1.0 + 1e-9));
}

using Hopeless = std::function<bool(double bound)>;

// Validated input only; no projection when `hopeless` gave up on it.
template <class Rows>
std::optional<PcaProjection> fit_corpus(const Rows& embeddings, std::vector<double> weights, RadialStrategy radial,
                                        const Hopeless* hopeless = nullptr, std::span<const double> magnitudes = {}) {
    const std::size_t n = embeddings.size();
    const std::size_t d = embeddings[0].size();
    CentredCorpus<Rows> corpus{embeddings, std::vector<double>(n), std::vector<double>(n), std::vector<double>(d, 0.0),
                               d};
    double total_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) total_weight += weights[i];

    // Weighted mean of the normalised embeddings; each row's length is taken in the same pass,
    // while the row is in cache.
    std::vector<double> partials;
    const std::size_t grain = row_grain(d);
    sum_over_rows(n, d, partials, corpus.mean, [&](std::size_t i, double* acc) {
        const double m = magnitudes.empty() ? row_magnitude(embeddings[i]) : magnitudes[i];
        corpus.inverse_norm[i] = m < kEpsilon ? 0.0 : 1.0 / m;
        corpus.root_weight[i] = std::sqrt(weights[i]);
        corpus.add_unit(i, weights[i], acc);
    });
    for (double& x : corpus.mean) x /= total_weight;

    if (use_gram(n, d)) {
        const std::vector<double> gram = centred_gram(corpus, n);
        const std::size_t width = gram_width(d);
        // The trace of XᵀX is Σ_i |row_i|².
        double trace = 0.0;
        for (std::size_t a = 0; a < d; ++a) trace += gram[a * width + a];
        if (hopeless && (*hopeless)(ratio_bound(gram, d, width, trace, n))) return std::nullopt;
        Eigen3 eigen = power_iterate(n, d, [&](const std::vector<double>& v, std::vector<double>& out) {
            out.resize(d);
            parallel::for_each_chunk(
                d, 64,
                [&](std::size_t begin, std::size_t end) {
                    for (std::size_t a = begin; a < end; ++a) out[a] = linalg::dot(gram.data() + a * width, v.data(), d);
                },
                d >= 512 ? 0 : d + 1);
        });
        return PcaProjection::from_eigendecomp(std::move(eigen.vectors), eigen.values, std::move(corpus.mean), d,
                                               radial, trace / static_cast<double>(n));
    }

    Eigen3 eigen = power_iterate(n, d, [&](const std::vector<double>& v, std::vector<double>& out) {
        const double mean_v = linalg::dot(corpus.mean, v);
        // Σ_i s_i·row_i with s_i = row_i·v splits into a sum over the embeddings and one
        // multiple of the mean.
        std::vector<double> mean_coefficient(parallel::chunk_count(n, grain), 0.0);
        gram_product(n, d, v, out, partials, [&](std::size_t i, const double* x, double* acc) {
            const double rw = corpus.root_weight[i];
            if (rw == 0.0) return;
            const double s = rw * (corpus.unit_dot(i, x) - mean_v);
            corpus.add_unit(i, s * rw, acc);
            mean_coefficient[i / grain] += s * rw;
        });
        double mean_total = 0.0;
        for (double c : mean_coefficient) mean_total += c;
        linalg::axpy(-mean_total, corpus.mean.data(), out.data(), d);
    });

    // Σ_i w_i·|u_i − mean|² / n = Σ_i w_i·(1 − 2·u_i·mean + |mean|²) / n, but computed from the
    // centred row itself so that identical rows give exactly zero.
    std::vector<double> row_variance(n, 0.0);
    parallel::for_each_chunk(
        n, grain,
        [&](std::size_t begin, std::size_t end) {
            std::vector<double> row(d);
            for (std::size_t i = begin; i < end; ++i) {
                if (corpus.root_weight[i] == 0.0) continue;
                std::fill(row.begin(), row.end(), 0.0);
                corpus.add_unit(i, 1.0, row.data());
                for (std::size_t j = 0; j < d; ++j) row[j] -= corpus.mean[j];
                row_variance[i] = weights[i] * linalg::dot(row, row);
            }
        },
        n * d >= kParallelValues ? 0 : n + 1);
    double total_variance = 0.0;
    for (double r : row_variance) total_variance += r;
    total_variance /= static_cast<double>(n);

    return PcaProjection::from_eigendecomp(std::move(eigen.vectors), eigen.values, std::move(corpus.mean), d, radial,
                                           total_variance);
}

using simd::V4;

// Four values as doubles; float values are widened, which is exact. (Vectors pass by reference:
// by value, a 32-byte vector's calling convention would differ between the AVX2 clone and the
// baseline.)
template <class T>
[[gnu::always_inline]] inline void load4(V4& v, const T* p) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        std::memcpy(&v, p, sizeof v);
    } else {
        float f[4];
        std::memcpy(f, p, sizeof f);
        v = V4{f[0], f[1], f[2], f[3]};
    }
}

[[gnu::always_inline]] inline double lanes_sum(const V4& v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

// Σ e_j², eight lanes combined in a fixed order: the same bits on every CPU and for every batch.
template <class T>
[[gnu::always_inline]] inline double sum_of_squares_of(const T* __restrict e, std::size_t d) noexcept {
    V4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0;
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8) {
        V4 v0, v1;
        load4(v0, e + j);
        load4(v1, e + j + 4);
        a0 += v0 * v0;
        a1 += v1 * v1;
    }
    const V4 both = a0 + a1;
    double s = lanes_sum(both);
    for (; j < d; ++j) s += static_cast<double>(e[j]) * static_cast<double>(e[j]);
    return s;
}

KORVANE_AVX2_CLONES
double sum_of_squares(const double* __restrict e, std::size_t d) noexcept { return sum_of_squares_of(e, d); }
KORVANE_AVX2_CLONES
double sum_of_squares(const float* __restrict e, std::size_t d) noexcept { return sum_of_squares_of(e, d); }

// With c = e·scale − mean: (c·axis0, c·axis1, c·axis2, |c|²), four lanes each.
template <class T>
[[gnu::always_inline]] inline void centred_products_of(const T* __restrict e, double scale,
                                                       const double* __restrict mean, const double* __restrict a0,
                                                       const double* __restrict a1, const double* __restrict a2,
                                                       std::size_t d, double* __restrict out) noexcept {
    const V4 s4 = {scale, scale, scale, scale};
    V4 x = {0.0, 0.0, 0.0, 0.0}, y = x, z = x, l = x;
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        V4 v, m, u0, u1, u2;
        load4(v, e + j);
        load4(m, mean + j);
        load4(u0, a0 + j);
        load4(u1, a1 + j);
        load4(u2, a2 + j);
        const V4 c = v * s4 - m;
        x += c * u0;
        y += c * u1;
        z += c * u2;
        l += c * c;
    }
    double sx = lanes_sum(x), sy = lanes_sum(y), sz = lanes_sum(z), sl = lanes_sum(l);
    for (; j < d; ++j) {
        const double c = static_cast<double>(e[j]) * scale - mean[j];
        sx += c * a0[j];
        sy += c * a1[j];
        sz += c * a2[j];
        sl += c * c;
    }
    out[0] = sx, out[1] = sy, out[2] = sz, out[3] = sl;
}

KORVANE_AVX2_CLONES
void centred_products(const double* __restrict e, double scale, const double* __restrict mean,
                      const double* __restrict a0, const double* __restrict a1, const double* __restrict a2,
                      std::size_t d, double* __restrict out) noexcept {
    centred_products_of(e, scale, mean, a0, a1, a2, d, out);
}
KORVANE_AVX2_CLONES
void centred_products(const float* __restrict e, double scale, const double* __restrict mean,
                      const double* __restrict a0, const double* __restrict a1, const double* __restrict a2,
                      std::size_t d, double* __restrict out) noexcept {
    centred_products_of(e, scale, mean, a0, a1, a2, d, out);
}

}  // namespace

Eigen3 top_k_eigenvectors(std::span<const double> rows, std::size_t n, std::size_t d) {
    std::vector<double> partials;
    return power_iterate(n, d, [&](const std::vector<double>& v, std::vector<double>& out) {
        gram_product(n, d, v, out, partials, [&](std::size_t i, const double* x, double* acc) {
            const double* row = rows.data() + i * d;
            linalg::axpy(linalg::dot(row, x, d), row, acc, d);
        });
    });
}

Result<PcaProjection, ProjectionError> PcaProjection::fit(const RowsView& embeddings, RadialStrategy radial) {
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    return *fit_corpus(embeddings, std::vector<double>(embeddings.size(), 1.0), radial);
}

Result<PcaProjection, ProjectionError> PcaProjection::fit(const SingleRowsView& embeddings, RadialStrategy radial) {
    if (embeddings.empty()) return Err{ProjectionError{EmptyInput{}}};
    if (embeddings.width < 3) return Err{ProjectionError{DimensionTooLow{embeddings.width, 3}}};
    return *fit_corpus(embeddings, std::vector<double>(embeddings.size(), 1.0), radial);
}

Result<std::optional<PcaProjection>, ProjectionError> PcaProjection::fit_unless(
    const RowsView& embeddings, RadialStrategy radial, const std::function<bool(double bound)>& hopeless,
    std::span<const double> magnitudes) {
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    if (!magnitudes.empty() && magnitudes.size() != embeddings.size())
        return Err{ProjectionError{LengthMismatch{embeddings.size(), magnitudes.size()}}};
    return fit_corpus(embeddings, std::vector<double>(embeddings.size(), 1.0), radial, &hopeless, magnitudes);
}

Result<PcaProjection, ProjectionError> PcaProjection::fit_weighted(const RowsView& embeddings,
                                                                   std::span<const double> weights,
                                                                   RadialStrategy radial) {
    if (auto error = validate_weights(embeddings, weights)) return Err{*error};
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    std::vector<double> clamped(weights.size());
    double total = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        clamped[i] = weights[i] > 0.0 ? weights[i] : 0.0;  // NaN fails the test and counts as 0
        total += clamped[i];
    }
    if (total < kEpsilon) return fit(embeddings, radial);
    return *fit_corpus(embeddings, std::move(clamped), radial);
}

PcaProjection PcaProjection::from_eigendecomp(std::array<std::vector<double>, 3> components,
                                              std::array<double, 3> eigenvalues, std::vector<double> mean,
                                              std::size_t dimensionality, RadialStrategy radial,
                                              double total_variance) {
    auto state = std::make_shared<State>();
    state->components = std::move(components);
    state->eigenvalues = eigenvalues;
    state->mean = std::move(mean);
    state->dimensionality = dimensionality;
    state->total_variance = total_variance;
    return PcaProjection(std::move(state), radial);
}

double PcaProjection::explained_variance_ratio() const noexcept {
    const double total = state_->total_variance;
    if (total < kEpsilon) return 1.0;
    const auto& l = state_->eigenvalues;
    return std::clamp((l[0] + l[1] + l[2]) / total, 0.0, 1.0);
}

double PcaProjection::input_magnitude(std::span<const double> e) noexcept {
    return norm_from(e.data(), e.size(), sum_of_squares(e.data(), e.size()));
}

double PcaProjection::squared_magnitude(std::span<const double> e) noexcept { return sum_of_squares(e.data(), e.size()); }
double PcaProjection::squared_magnitude(std::span<const float> e) noexcept { return sum_of_squares(e.data(), e.size()); }

template <class T>
PcaResidual PcaProjection::residual_at(std::span<const T> e, double m) const noexcept {
    const double scale = m >= kEpsilon ? 1.0 / m : 0.0;  // the zero vector stays zero here
    const auto& c = state_->components;
    double p[4];
    centred_products(e.data(), scale, state_->mean.data(), c[0].data(), c[1].data(), c[2].data(),
                     state_->dimensionality, p);
    return {p[0], p[1], p[2], std::max(p[3] - (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 0.0)};
}

geometry::SphericalPoint PcaProjection::project_from(std::span<const double> e, double squared) const noexcept {
    const double m = norm_from(e.data(), e.size(), squared);
    return position_of(m, residual_at(e, m));
}

geometry::SphericalPoint PcaProjection::project_from(std::span<const float> e, double squared) const noexcept {
    const double m = norm_from(e.data(), e.size(), squared);
    return position_of(m, residual_at(e, m));
}

PcaResidual PcaProjection::project_xyz_residual(std::span<const double> e) const noexcept {
    return residual_at(e, input_magnitude(e));
}

ProjectedPoint PcaProjection::project_rich(std::span<const double> e) const noexcept {
    const double m = input_magnitude(e);
    const PcaResidual r = residual_at(e, m);

    // Certainty measures the signal of the normalised input, where a zero input counts as the
    // first basis vector (as during fitting), not as the zero vector.
    double g = 0.0;
    const auto& mean = state_->mean;
    for (std::size_t j = 0; j < e.size(); ++j) {
        const double u = m >= kEpsilon ? e[j] / m : (j == 0 ? 1.0 : 0.0);
        g += (u - mean[j]) * (u - mean[j]);
    }
    const double certainty = g < kEpsilon ? 0.0 : std::clamp(1.0 - r.residual / g, 0.0, 1.0);

    return {position_of(m, r), certainty, m, norm3(r.x, r.y, r.z)};
}

geometry::SphericalPoint PcaProjection::project(std::span<const double> e) const noexcept {
    return project_from(e, squared_magnitude(e));
}

geometry::SphericalPoint PcaProjection::position_of(double m, const PcaResidual& r) const noexcept {
    // Volumetric points keep the projected vector itself, so the radius is its length.
    if (volumetric_) return geometry::cartesian_to_spherical({r.x, r.y, r.z});
    return directed_point(r.x, r.y, r.z, norm3(r.x, r.y, r.z), radius_for(radial_, m));
}

std::optional<RandomProjection> RandomProjection::make(std::size_t dimensionality, RadialStrategy radial,
                                                       std::uint64_t seed) {
    if (dimensionality < 3 || dimensionality > kMaxDimensionality) return std::nullopt;
    auto state = std::make_shared<State>();
    std::uint64_t stream = seed;
    for (auto& direction : state->directions) direction = random::gaussian_vector(stream, dimensionality);
    state->dimensionality = dimensionality;
    return RandomProjection(std::move(state), radial);
}

geometry::SphericalPoint RandomProjection::project(std::span<const double> e) const noexcept {
    const double m = magnitude(e);
    const auto& dirs = state_->directions;
    double x = 0.0, y = 0.0, z = 0.0;
    if (m < kEpsilon) {
        x = dirs[0][0], y = dirs[1][0], z = dirs[2][0];  // normalised zero vector: first basis vector
    } else {
        x = linalg::dot(e.data(), dirs[0].data(), e.size()) / m;
        y = linalg::dot(e.data(), dirs[1].data(), e.size()) / m;
        z = linalg::dot(e.data(), dirs[2].data(), e.size()) / m;
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
            // The products overflowed. Only the direction of (x, y, z) is used, so the input
            // rescaled by its largest value gives the same point.
            double largest = 0.0;
            for (double v : e) largest = std::fmax(largest, std::fabs(v));
            std::vector<double> scaled(e.begin(), e.end());
            for (double& v : scaled) v /= largest;
            x = linalg::dot(scaled.data(), dirs[0].data(), e.size());
            y = linalg::dot(scaled.data(), dirs[1].data(), e.size());
            z = linalg::dot(scaled.data(), dirs[2].data(), e.size());
        }
    }
    return directed_point(x, y, z, norm3(x, y, z), radius_for(radial_, m));
}

}  // namespace korvane::projection
