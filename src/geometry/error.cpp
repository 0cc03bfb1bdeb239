/*
 * Turns each `KorvaneError` alternative into text in two forms. `display` gives a readable message
 * that names the value and the range or rule it broke. `debug` gives the alternative's type name
 * with its fields. `std::visit` needs an overload for every alternative in both `Displayer` and
 * `Debugger`, so a new error kind must be added to both.
 */
#include "geometry/error.hpp"

#include "common/message_text.hpp"

#include "common/number_format.hpp"

namespace korvane::geometry {
namespace {

struct Displayer {
    std::string operator()(const InvalidRadius& e) const {
        return "invalid radius " + shown_number(e.value) + ": must be >= 0";
    }
    std::string operator()(const InvalidTheta& e) const {
        // Half-open, matching the `theta < kTwoPi` check in `SphericalPoint::make`.
        return "invalid theta " + shown_number(e.value) + ": must be in [0, 2π)";
    }
    std::string operator()(const InvalidPhi& e) const {
        return "invalid phi " + shown_number(e.value) + ": must be in [0, π]";
    }
    std::string operator()(const InvalidLatitude& e) const {
        // Matches the `fabs(lat) <= 90` check in `GeoPoint::make`, and likewise for longitude
        // below.
        return "invalid latitude " + shown_number(e.value) + ": must be in [-90, 90]";
    }
    std::string operator()(const InvalidLongitude& e) const {
        return "invalid longitude " + shown_number(e.value) + ": must be in [-180, 180]";
    }
    std::string operator()(const InvalidAltitude& e) const {
        return "invalid altitude " + shown_number(e.value) + ": must be >= 0";
    }
    std::string operator()(const InvalidShellBounds& e) const {
        return "invalid shell bounds: inner " + shown_number(e.inner) + " must be < outer " +
               shown_number(e.outer);
    }
    std::string operator()(const InvalidBandBounds& e) const {
        return "invalid band bounds: phi_min " + shown_number(e.phi_min) +
               " must be < phi_max " + shown_number(e.phi_max);
    }
    std::string operator()(const InvalidConeAngle& e) const {
        // The open lower end means a zero half-angle is reported as invalid too.
        return "invalid cone: half_angle " + shown_number(e.value) + " must be in (0, π]";
    }
    std::string operator()(const InvalidCapAngle& e) const {
        return "invalid cap: half_angle " + shown_number(e.value) + " must be in (0, π]";
    }
    std::string operator()(const InvalidWedgeBounds& e) const {
        return "invalid wedge bounds: theta_min " + shown_number(e.theta_min) +
               " and theta_max " + shown_number(e.theta_max) + " must be in [0, 2π)";
    }
    // Has no fields, so no value is shown.
    std::string operator()(const ZeroVector&) const { return "zero vector cannot be normalized"; }
    std::string operator()(const DimensionMismatch& e) const {
        return "vector length mismatch: expected " + shown_number(e.expected) + ", got " +
               shown_number(e.actual);
    }
};

// Renders a single-value error as its name followed by the value in parentheses.
std::string tuple_form(const char* name, double value) {
    return std::string(name) + "(" + shown_number(value) + ")";
}

// A template so that `DimensionMismatch`'s size fields and the other errors' double fields share
// one layout. It relies on `shown_number` accepting both types.
template <class A, class B>
std::string struct_form(const char* name, const char* a_name, A a, const char* b_name, B b) {
    return std::string(name) + " { " + a_name + ": " + shown_number(a) + ", " + b_name + ": " +
           shown_number(b) + " }";
}

struct Debugger {
    std::string operator()(const InvalidRadius& e) const { return tuple_form("InvalidRadius", e.value); }
    std::string operator()(const InvalidTheta& e) const { return tuple_form("InvalidTheta", e.value); }
    std::string operator()(const InvalidPhi& e) const { return tuple_form("InvalidPhi", e.value); }
    std::string operator()(const InvalidLatitude& e) const { return tuple_form("InvalidLatitude", e.value); }
    std::string operator()(const InvalidLongitude& e) const { return tuple_form("InvalidLongitude", e.value); }
    std::string operator()(const InvalidAltitude& e) const { return tuple_form("InvalidAltitude", e.value); }
    std::string operator()(const InvalidShellBounds& e) const {
        return struct_form("InvalidShellBounds", "inner", e.inner, "outer", e.outer);
    }
    std::string operator()(const InvalidBandBounds& e) const {
        return struct_form("InvalidBandBounds", "phi_min", e.phi_min, "phi_max", e.phi_max);
    }
    std::string operator()(const InvalidConeAngle& e) const { return tuple_form("InvalidConeAngle", e.value); }
    std::string operator()(const InvalidCapAngle& e) const { return tuple_form("InvalidCapAngle", e.value); }
    std::string operator()(const InvalidWedgeBounds& e) const {
        return struct_form("InvalidWedgeBounds", "theta_min", e.theta_min, "theta_max", e.theta_max);
    }
    std::string operator()(const ZeroVector&) const { return "ZeroVector"; }
    std::string operator()(const DimensionMismatch& e) const {
        return struct_form("DimensionMismatch", "expected", e.expected, "actual", e.actual);
    }
};

}  // namespace

// Each call builds a new visitor, and the visitors hold no state.
std::string display(const KorvaneError& error) { return std::visit(Displayer{}, error); }
std::string debug(const KorvaneError& error) { return std::visit(Debugger{}, error); }

}  // namespace korvane::geometry
