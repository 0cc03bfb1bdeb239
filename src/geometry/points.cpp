/*
 * Validated constructors for spherical and geographic points. Each one either returns the point or
 * returns an error that carries the first value out of range, checked in argument order.
 */
#include "geometry/points.hpp"

#include <cmath>

namespace korvane::geometry {

Result<SphericalPoint, KorvaneError> SphericalPoint::make(double r, double theta, double phi) {
    // Written as a negated test because every comparison with NaN is false, so NaN is rejected as
    // well.
    if (!(r >= 0.0)) return Err{KorvaneError{InvalidRadius{r}}};  // NaN too
    if (!(theta >= 0.0 && theta < kTwoPi)) return Err{KorvaneError{InvalidTheta{theta}}};
    if (!(phi >= 0.0 && phi <= kPi)) return Err{KorvaneError{InvalidPhi{phi}}};
    return SphericalPoint{r, theta, phi};
}

Result<GeoPoint, KorvaneError> GeoPoint::make(double lat, double lon, double alt) {
    // `fabs` of NaN is NaN and the comparison is false, so NaN latitudes and longitudes fail here
    // too.
    if (!(std::fabs(lat) <= 90.0)) return Err{KorvaneError{InvalidLatitude{lat}}};
    if (!(std::fabs(lon) <= 180.0)) return Err{KorvaneError{InvalidLongitude{lon}}};
    if (!(alt >= 0.0)) return Err{KorvaneError{InvalidAltitude{alt}}};  // NaN too
    return GeoPoint{lat, lon, alt};
}

}  // namespace korvane::geometry
