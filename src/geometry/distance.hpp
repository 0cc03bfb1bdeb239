// Distances on the sphere and cosine similarity of plain vectors. These sit in inner loops:
// closed-form arithmetic, no allocation, no validation.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry/conversions.hpp"
#include "geometry/error.hpp"

namespace korvane::geometry {

using Vec3 = std::array<double, 3>;

inline Vec3 unit_direction(const SphericalPoint& p) {
    const double s = std::sin(p.phi);
    return {s * std::cos(p.theta), s * std::sin(p.theta), std::cos(p.phi)};
}

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// atan2 of |u×v| and u·v stays accurate for tiny and near-antipodal angles, unlike acos.
inline double angle_between(const Vec3& u, const Vec3& v) { return std::atan2(norm(cross(u, v)), dot(u, v)); }

// The smallest dot product with which an item can still be among the k nearest to a direction by
// angle, from every item's dot product with it: the k-th largest less a margin, since a dot
// smaller by more than the margin is a strictly larger angle. −∞ (rank everything) when a dot is
// NaN or the items are too few for the shortcut to pay. `scratch` is reused between calls.
inline double angle_rank_threshold(std::span<const double> dots, std::size_t k, std::vector<double>& scratch) {
    constexpr double kDotMargin = 1e-12;
    const std::size_t n = dots.size();
    if (k == 0 || n <= 2 * k + 16) return -std::numeric_limits<double>::infinity();
    for (const double d : dots)
        if (std::isnan(d)) return -std::numeric_limits<double>::infinity();
    scratch.assign(dots.begin(), dots.end());
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k - 1), scratch.end(),
                     std::greater<>());
    return scratch[k - 1] - kDotMargin;
}

// Radii are ignored: the angle between the two directions, in [0, π].
inline double angular_distance(const SphericalPoint& a, const SphericalPoint& b) {
    return angle_between(unit_direction(a), unit_direction(b));
}

inline double great_circle_distance(const SphericalPoint& a, const SphericalPoint& b, double radius) {
    return angular_distance(a, b) * radius;
}

// Euclidean distance between the Cartesian forms, radii included.
inline double chord_distance(const SphericalPoint& a, const SphericalPoint& b) {
    const CartesianPoint p = spherical_to_cartesian(a);
    const CartesianPoint q = spherical_to_cartesian(b);
    const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Values so large that a product or a sum of squares overflowed: each vector is rescaled by its
// largest magnitude first, which leaves the cosine unchanged.
inline double rescaled_cosine(const double* a, const double* b, std::size_t n) {
    double largest_a = 0.0, largest_b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        largest_a = std::fmax(largest_a, std::fabs(a[i]));
        largest_b = std::fmax(largest_b, std::fabs(b[i]));
    }
    if (largest_a == 0.0 || largest_b == 0.0) return 0.0;
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i] / largest_a, y = b[i] / largest_b;
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return std::fmin(std::fmax(ab / (std::sqrt(aa) * std::sqrt(bb)), -1.0), 1.0);
}

// 0 when either norm vanishes; clamped to [-1, 1]. One pass over both vectors.
inline double cosine_similarity_unchecked(const double* a, const double* b, std::size_t n) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    if (!std::isfinite(aa) || !std::isfinite(bb) || !std::isfinite(ab)) return rescaled_cosine(a, b, n);
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    if (denominator < kEpsilon) return 0.0;
    return std::fmin(std::fmax(ab / denominator, -1.0), 1.0);
}

inline Result<double, KorvaneError> cosine_similarity(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return Err{KorvaneError{DimensionMismatch{a.size(), b.size()}}};
    return cosine_similarity_unchecked(a.data(), b.data(), a.size());
}

}  // namespace korvane::geometry
