// Lanczos iteration with full reorthogonalisation for the three largest eigenpairs of a symmetric
// positive semi-definite n×n operator.
//
// Power iteration converges at the ratio of neighbouring eigenvalues, which for a kernel matrix is
// often close to 1 and costs hundreds of products; a Krylov basis converges at a rate set by the
// square root of the gap and typically needs a few dozen. Keeping the whole basis (a few hundred
// vectors at most) and orthogonalising every new vector against all of it twice avoids the ghost
// copies of plain Lanczos without any restart bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "projection/power_iteration.hpp"

namespace korvane::projection {

struct LanczosSettings {
    std::uint64_t seed = 0;           // gaussian_vector state: the start vectors are drawn from it
    std::size_t max_basis = 300;      // basis vectors kept at most (capped at n)
    double tolerance = 1e-12;         // residual |A·y − θ·y| relative to the largest |θ| seen
};

// The three largest eigenpairs, largest first. The vectors are orthonormal; each value is the
// Ritz value θ of its vector. Three start vectors are drawn from the seed: the first starts the
// iteration, the others orient the result: vector k gets the sign of its component along start
// vector k, the sign power iteration from that start would converge to. When an invariant
// subspace is found early (repeated or zero eigenvalues) the iteration continues from the next
// start vector, orthogonalised against the basis, at most twice per fit. Fewer than three
// eigenpairs (n < 3) leave zero vectors with value 0. Every product and reduction runs in a fixed
// order, so the result is bit-identical for any thread count the product itself respects.
SpectralComponents lanczos_leading_eigenpairs(std::size_t n, const LanczosSettings& settings,
                                              const SymmetricProduct& product);

}  // namespace korvane::projection
