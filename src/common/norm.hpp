// Euclidean lengths that neither overflow nor underflow. Where the plain sum of squares is a
// finite normal number the result is exactly its square root, so ordinary inputs keep their
// bit-exact results; otherwise the values are rescaled by their largest magnitude first.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace korvane {

inline bool plain_sum_of_squares_is_safe(double sum_of_squares) noexcept {
    return sum_of_squares >= std::numeric_limits<double>::min() &&
           sum_of_squares <= std::numeric_limits<double>::max();
}

inline double norm3(double x, double y, double z) noexcept {
    const double plain = x * x + y * y + z * z;
    if (plain_sum_of_squares_is_safe(plain)) return std::sqrt(plain);
    return std::hypot(x, y, z);
}

template <class T>
double rescaled_norm(const T* v, std::size_t n) noexcept {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(static_cast<double>(v[i])));
    if (largest == 0.0 || !std::isfinite(largest)) return largest;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double scaled = static_cast<double>(v[i]) / largest;
        sum += scaled * scaled;
    }
    return largest * std::sqrt(sum);
}

// `plain` is the caller's own sum of squares of v; NaN stays NaN.
template <class T>
double norm_from(const T* v, std::size_t n, double plain) noexcept {
    if (plain_sum_of_squares_is_safe(plain) || std::isnan(plain)) return std::sqrt(plain);
    return rescaled_norm(v, n);
}

// True when every value is finite but the Euclidean length itself is beyond the largest double:
// such a vector has no magnitude to give a radius or an intensity.
template <class T>
bool length_overflows(const T* v, std::size_t n) noexcept {
    double plain = 0.0;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    if (plain <= std::numeric_limits<double>::max()) return false;
    return std::isinf(rescaled_norm(v, n));
}

}  // namespace korvane
