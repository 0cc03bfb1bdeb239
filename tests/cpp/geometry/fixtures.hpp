// Points written the way the geometry tests state them: azimuth first, then polar angle.
#pragma once

#include "geometry/points.hpp"

namespace korvane::geometry::testing {

inline SphericalPoint at(double theta, double phi, double r = 1.0) { return {r, theta, phi}; }

}  // namespace korvane::geometry::testing
