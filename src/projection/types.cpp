/*
 * Turns raw vectors into projection outputs: a spherical point of a given radius pointing along a
 * 3-vector, and the norm and unit-length copy of an embedding, with fixed fallbacks for degenerate
 * input.
 */
#include "projection/types.hpp"

#include <algorithm>
#include <cmath>

#include "common/norm.hpp"
#include "geometry/conversions.hpp"

namespace korvane::projection {

geometry::SphericalPoint directed_point(double x, double y, double z, double length, double radius) {
    // Near-zero or degenerate directions fall back to the point at angles (0, 0) on the requested
    // radius.
    if (length < geometry::kEpsilon) return {radius, 0.0, 0.0};
    const geometry::CartesianPoint direction{x / length, y / length, z / length};
    if (geometry::magnitude(direction) < geometry::kEpsilon) return {radius, 0.0, 0.0};
    const geometry::SphericalPoint angles = geometry::cartesian_to_spherical(direction);
    return {radius, angles.theta, angles.phi};
}

double magnitude(std::span<const double> embedding) {
    double sum = 0.0;
    for (double v : embedding) sum += v * v;
    // The squared sum is accumulated here, and norm_from turns it into the returned norm.
    return norm_from(embedding.data(), embedding.size(), sum);
}

std::vector<double> normalized(std::span<const double> embedding) {
    std::vector<double> out(embedding.begin(), embedding.end());
    // An empty embedding stays empty.
    if (out.empty()) return out;
    const double m = magnitude(embedding);
    // A near-zero vector becomes the first basis vector, so [0, 0, 0] turns into [1, 0, 0] and the
    // result still has unit length.
    if (m < geometry::kEpsilon) {
        std::fill(out.begin(), out.end(), 0.0);
        out[0] = 1.0;
        return out;
    }
    for (double& v : out) v /= m;
    return out;
}

}  // namespace korvane::projection
