/*
 * Exposes four geometry point types and a set of distance and conversion functions to Python. Each
 * type is a Box holding one C++ point value, and is described by a slot table and a spec. The
 * three constructible types parse three floats, check them, and box the result into the type being
 * instantiated. Their methods and the module functions convert between point kinds and hand
 * results back through the wrap overloads. Those overloads and the instance checks read the global
 * type pointers, so add_core_types must run before any of them is used.
 */
#include "bindings/core_types.hpp"

#include <cmath>

#include <array>

#include "bindings/attributes.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/repr.hpp"
#include "common/number_format.hpp"
#include "geometry/conversions.hpp"
#include "geometry/distance.hpp"

namespace korvane::py {
namespace {

using geometry::CartesianPoint;
using geometry::GeoPoint;
using geometry::SphericalPoint;
using projection::ProjectedPoint;

// Null until add_core_types registers each type. Both the wrap overloads and the argument checks
// in the module functions read these pointers when they are called.
PyTypeObject* g_spherical_type = nullptr;
PyTypeObject* g_cartesian_type = nullptr;
PyTypeObject* g_geo_type = nullptr;
PyTypeObject* g_projected_type = nullptr;

// Parses a constructor's tuple/dict call into three floats named by `params`.
bool parse_three_floats(const char* function, const std::array<Param, 3>& params, PyObject* args, PyObject* kwargs,
                        std::array<double, 3>& out) {
    // Fills `parsed` with one object per parameter from the positional or keyword arguments. Each
    // object is then converted to a double and stored in `out` in the order of `params`, stopping
    // at the first failure.
    Args<3> parsed;
    if (!parse_call_args(function, params, args, kwargs, parsed)) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (!to_f64(parsed[i], function, params[i].name, out[i])) return false;
    return true;
}

// `type` is whatever tp_new received, so a Python subclass of the point type gets an instance of
// itself. An error from the factory becomes a ValueError carrying its display text.
template <class Point>
PyObject* raise_or_wrap(PyTypeObject* type, Result<Point, geometry::KorvaneError> made) {
    if (!made) return raise_value_error(geometry::display(made.error()));
    return box(type, *made);
}

// ---- SphericalPoint -------------------------------------------------------------------------

constexpr std::array<Param, 3> kSphericalParams{required("r"), required("theta"), required("phi")};

// Range checks are left to SphericalPoint::make; this code only parses the arguments and turns a
// rejected value into a ValueError via raise_or_wrap.
PyObject* spherical_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<double, 3> v;
        if (!parse_three_floats("SphericalPoint", kSphericalParams, args, kwargs, v)) return nullptr;
        return raise_or_wrap(type, SphericalPoint::make(v[0], v[1], v[2]));
    });
}

// Uses display formatting for each field, unlike ProjectedPoint's repr, which fixes four decimals.
PyObject* spherical_repr(PyObject* self) {
    const auto& p = unbox<SphericalPoint>(self);
    return ReprBuilder("SphericalPoint").display("r", p.r).display("theta", p.theta).display("phi", p.phi).build();
}

// METH_NOARGS passes a null second argument. The result goes through wrap, so it is always the
// base CartesianPoint type, even when self is a subclass.
PyObject* spherical_to_cartesian_method(PyObject* self, PyObject*) {
    return wrap(geometry::spherical_to_cartesian(unbox<SphericalPoint>(self)));
}

PyObject* spherical_to_geo_method(PyObject* self, PyObject*) {
    return wrap(geometry::spherical_to_geo(unbox<SphericalPoint>(self)));
}

// CPython walks this table up to the all-null entry, so the sentinel must stay last.
PyGetSetDef kSphericalGetters[] = {
    attribute<SphericalPoint, &SphericalPoint::r>("r", "Radius, distance from the origin."),
    attribute<SphericalPoint, &SphericalPoint::theta>("theta", "Azimuth in radians, from +x towards +y."),
    attribute<SphericalPoint, &SphericalPoint::phi>("phi", "Polar angle in radians, from +z."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "name($self)\n--\n\n" prefix in each docstring follows the CPython convention that supplies
// __text_signature__ to inspect.
PyMethodDef kSphericalMethods[] = {
    {"to_cartesian", spherical_to_cartesian_method, METH_NOARGS,
     "to_cartesian($self)\n--\n\nThe same point in Cartesian coordinates."},
    {"to_geo", spherical_to_geo_method, METH_NOARGS,
     "to_geo($self)\n--\n\nThe same point as latitude, longitude (degrees) and altitude above the unit sphere."},
    {nullptr, nullptr, 0, nullptr},
};

// Equality comes from value_richcompare on the boxed value. The doc text states the ranges, but
// enforcing them is left to SphericalPoint::make.
PyType_Slot kSphericalSlots[] = {
    {Py_tp_doc, const_cast<char*>("SphericalPoint(r, theta, phi)\n--\n\n"
                                  "A point in spherical coordinates: radius r >= 0, azimuth theta in [0, 2π),\n"
                                  "polar angle phi in [0, π].")},
    {Py_tp_new, reinterpret_cast<void*>(spherical_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SphericalPoint>)},
    {Py_tp_repr, reinterpret_cast<void*>(spherical_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<SphericalPoint>)},
    {Py_tp_getset, kSphericalGetters},
    {Py_tp_methods, kSphericalMethods},
    {0, nullptr},
};

// The instance size is that of the Box, and the item size is 0 because a point has no
// variable-length part.
PyType_Spec kSphericalSpec{"korvane.SphericalPoint", sizeof(Box<SphericalPoint>), 0,
                           box_flags<SphericalPoint>(), kSphericalSlots};

// ---- CartesianPoint -------------------------------------------------------------------------

constexpr std::array<Param, 3> kCartesianParams{required("x"), required("y"), required("z")};

// CartesianPoint has no validating factory, so finiteness is checked here instead.
PyObject* cartesian_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<double, 3> v;
        if (!parse_three_floats("CartesianPoint", kCartesianParams, args, kwargs, v)) return nullptr;
        // A NaN or infinite coordinate has no direction: every conversion and distance from it is NaN.
        for (std::size_t i = 0; i < 3; ++i) {
            // `"xyz"[i]` picks the coordinate's letter for the message. For example, an infinite
            // second argument (i = 1) yields "invalid y …: must be finite".
            if (!std::isfinite(v[i])) {
                return raise_value_error(std::string("invalid ") + "xyz"[i] + " " + format_display(v[i]) +
                                         ": must be finite");
            }
        }
        // Only reached when all three coordinates are finite.
        return box(type, CartesianPoint{v[0], v[1], v[2]});
    });
}

PyObject* cartesian_repr(PyObject* self) {
    const auto& p = unbox<CartesianPoint>(self);
    return ReprBuilder("CartesianPoint").display("x", p.x).display("y", p.y).display("z", p.z).build();
}

PyObject* cartesian_to_spherical_method(PyObject* self, PyObject*) {
    return wrap(geometry::cartesian_to_spherical(unbox<CartesianPoint>(self)));
}

// Returns a plain Python float rather than a point object.
PyObject* cartesian_magnitude_method(PyObject* self, PyObject*) {
    return PyFloat_FromDouble(geometry::magnitude(unbox<CartesianPoint>(self)));
}

// Goes through wrap like the conversions, so the result is a base CartesianPoint even for a
// subclass.
PyObject* cartesian_normalize_method(PyObject* self, PyObject*) {
    return wrap(geometry::normalize(unbox<CartesianPoint>(self)));
}

PyGetSetDef kCartesianGetters[] = {
    attribute<CartesianPoint, &CartesianPoint::x>("x", "x coordinate."),
    attribute<CartesianPoint, &CartesianPoint::y>("y", "y coordinate."),
    attribute<CartesianPoint, &CartesianPoint::z>("z", "z coordinate."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The origin and near-zero cases described in these docstrings are handled inside the geometry
// functions, not in this file.
PyMethodDef kCartesianMethods[] = {
    {"to_spherical", cartesian_to_spherical_method, METH_NOARGS,
     "to_spherical($self)\n--\n\nThe same point in spherical coordinates; the origin maps to (0, 0, 0)."},
    {"magnitude", cartesian_magnitude_method, METH_NOARGS, "magnitude($self)\n--\n\nEuclidean length."},
    {"normalize", cartesian_normalize_method, METH_NOARGS,
     "normalize($self)\n--\n\nThe unit vector in the same direction, or (0, 0, 0) for a (near-)zero vector."},
    {nullptr, nullptr, 0, nullptr},
};

// Mirrors the SphericalPoint slots, with the constructor swapped for cartesian_new.
PyType_Slot kCartesianSlots[] = {
    {Py_tp_doc, const_cast<char*>("CartesianPoint(x, y, z)\n--\n\nA point in Cartesian coordinates.")},
    {Py_tp_new, reinterpret_cast<void*>(cartesian_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CartesianPoint>)},
    {Py_tp_repr, reinterpret_cast<void*>(cartesian_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<CartesianPoint>)},
    {Py_tp_getset, kCartesianGetters},
    {Py_tp_methods, kCartesianMethods},
    {0, nullptr},
};

// Same layout pattern as the SphericalPoint spec, parameterised on CartesianPoint.
PyType_Spec kCartesianSpec{"korvane.CartesianPoint", sizeof(Box<CartesianPoint>), 0,
                           box_flags<CartesianPoint>(), kCartesianSlots};

// ---- GeoPoint -------------------------------------------------------------------------------

constexpr std::array<Param, 3> kGeoParams{required("lat"), required("lon"), required("alt")};

// The lat, lon and alt limits are enforced by GeoPoint::make, and a rejected point surfaces as a
// ValueError.
PyObject* geo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<double, 3> v;
        if (!parse_three_floats("GeoPoint", kGeoParams, args, kwargs, v)) return nullptr;
        return raise_or_wrap(type, GeoPoint::make(v[0], v[1], v[2]));
    });
}

PyObject* geo_repr(PyObject* self) {
    const auto& p = unbox<GeoPoint>(self);
    return ReprBuilder("GeoPoint").display("lat", p.lat).display("lon", p.lon).display("alt", p.alt).build();
}

// Returns the spherical form, whose docstring states r = alt + 1.
PyObject* geo_to_spherical_method(PyObject* self, PyObject*) {
    return wrap(geometry::geo_to_spherical(unbox<GeoPoint>(self)));
}

PyObject* geo_to_cartesian_method(PyObject* self, PyObject*) {
    // There is no direct geographic-to-Cartesian conversion, so this always chains through
    // spherical: spherical_to_cartesian(geo_to_spherical(p)).
    return wrap(geometry::spherical_to_cartesian(geometry::geo_to_spherical(unbox<GeoPoint>(self))));
}

// Null-terminated like the other getter tables.
PyGetSetDef kGeoGetters[] = {
    attribute<GeoPoint, &GeoPoint::lat>("lat", "Latitude in degrees; 90 is the +z pole."),
    attribute<GeoPoint, &GeoPoint::lon>("lon", "Longitude in degrees; 0 is the +x direction."),
    attribute<GeoPoint, &GeoPoint::alt>("alt", "Altitude above the unit sphere, in units of its radius."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both entries are METH_NOARGS methods that return new point objects.
PyMethodDef kGeoMethods[] = {
    {"to_spherical", geo_to_spherical_method, METH_NOARGS,
     "to_spherical($self)\n--\n\nThe same point in spherical coordinates (r = alt + 1)."},
    {"to_cartesian", geo_to_cartesian_method, METH_NOARGS,
     "to_cartesian($self)\n--\n\nThe same point in Cartesian coordinates."},
    {nullptr, nullptr, 0, nullptr},
};

// Slot layout matches the other two constructible types.
PyType_Slot kGeoSlots[] = {
    {Py_tp_doc, const_cast<char*>("GeoPoint(lat, lon, alt)\n--\n\n"
                                  "A geographic point: latitude in [-90, 90] and longitude in [-180, 180]\n"
                                  "degrees, altitude >= 0 above the unit sphere.")},
    {Py_tp_new, reinterpret_cast<void*>(geo_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<GeoPoint>)},
    {Py_tp_repr, reinterpret_cast<void*>(geo_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<GeoPoint>)},
    {Py_tp_getset, kGeoGetters},
    {Py_tp_methods, kGeoMethods},
    {0, nullptr},
};

// Same pattern as the other specs.
PyType_Spec kGeoSpec{"korvane.GeoPoint", sizeof(Box<GeoPoint>), 0, box_flags<GeoPoint>(), kGeoSlots};

// ---- ProjectedPoint -------------------------------------------------------------------------

PyObject* projected_repr(PyObject* self) {
    // Flattens the nested position into r, theta and phi, with four fixed decimals per field.
    // projection_magnitude is readable as an attribute but left out of the repr.
    const auto& p = unbox<ProjectedPoint>(self);
    return ReprBuilder("ProjectedPoint")
        .fixed("r", p.position.r, 4)
        .fixed("theta", p.position.theta, 4)
        .fixed("phi", p.position.phi, 4)
        .fixed("certainty", p.certainty, 4)
        .fixed("intensity", p.intensity, 4)
        .build();
}

// Four attributes are exposed, one more than the repr shows.
PyGetSetDef kProjectedGetters[] = {
    attribute<ProjectedPoint, &ProjectedPoint::position>("position",
                                                         "Where the embedding lands, as a new SphericalPoint."),
    attribute<ProjectedPoint, &ProjectedPoint::certainty>("certainty", "Confidence of the placement, in [0, 1]."),
    attribute<ProjectedPoint, &ProjectedPoint::intensity>("intensity", "Magnitude of the raw embedding."),
    attribute<ProjectedPoint, &ProjectedPoint::projection_magnitude>("projection_magnitude",
        "Length of the 3-D vector before it was reduced to a direction."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new and no richcompare. Together with the spec flag below, this means
// instances come only from wrap(ProjectedPoint) in C++.
PyType_Slot kProjectedSlots[] = {
    {Py_tp_doc, const_cast<char*>("The rich result of a projection: position, certainty, intensity and\n"
                                  "projection magnitude.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ProjectedPoint>)},
    {Py_tp_repr, reinterpret_cast<void*>(projected_repr)},
    {Py_tp_getset, kProjectedGetters},
    {0, nullptr},
};

// With Py_TPFLAGS_DISALLOW_INSTANTIATION, calling ProjectedPoint() from Python raises TypeError.
PyType_Spec kProjectedSpec{"korvane.ProjectedPoint", sizeof(Box<ProjectedPoint>), 0,
                           box_flags<ProjectedPoint>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, kProjectedSlots};

// ---- functions ------------------------------------------------------------------------------

template <std::size_t N>
bool parse_points(const char* function, const std::array<Param, N>& params, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, PyTypeObject* type, std::size_t points, Args<N>& parsed) {
    // Only the first `points` parsed arguments are type-checked; later ones are left to the
    // caller. For example, great_circle_distance passes N = 3 with points = 2, so a and b are
    // checked and radius is converted afterwards.
    if (!parse_args(function, params, args, nargs, kwnames, parsed)) return false;
    for (std::size_t i = 0; i < points; ++i)
        if (!check_instance(parsed[i], type, function, params[i].name)) return false;
    return true;
}

// Parameter tables shared by the distance and conversion functions below.
constexpr std::array<Param, 2> kPairParams{required("a"), required("b")};
constexpr std::array<Param, 3> kPairRadiusParams{required("a"), required("b"), required("radius")};
constexpr std::array<Param, 1> kPointParam{required("p")};

// Both arguments must be SphericalPoint instances before they are unboxed.
PyObject* angular_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<2> a;
    if (!parse_points("angular_distance", kPairParams, args, nargs, kwnames, g_spherical_type, 2, a)) return nullptr;
    return PyFloat_FromDouble(geometry::angular_distance(unbox<SphericalPoint>(a[0]), unbox<SphericalPoint>(a[1])));
}

// Takes three arguments, of which only the first two are points.
PyObject* great_circle_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<3> a;
    if (!parse_points("great_circle_distance", kPairRadiusParams, args, nargs, kwnames, g_spherical_type, 2, a))
        return nullptr;
    // Converted only after both points have passed the instance check.
    double radius;
    if (!to_f64(a[2], "great_circle_distance", "radius", radius)) return nullptr;
    // Arc lengths are never negative; a NaN radius would only hide the mistake in a NaN result.
    if (!(radius >= 0.0))
        return raise_value_error("great_circle_distance() argument 'radius' must be >= 0, got " + format_display(radius));
    // Reached only with radius >= 0 (infinity included), since `!(radius >= 0.0)` also rejects
    // NaN, whose comparisons are false. So radius -1 and radius NaN both raise ValueError.
    return PyFloat_FromDouble(
        geometry::great_circle_distance(unbox<SphericalPoint>(a[0]), unbox<SphericalPoint>(a[1]), radius));
}

// Same shape as angular_distance, but calls chord_distance.
PyObject* chord_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<2> a;
    if (!parse_points("chord_distance", kPairParams, args, nargs, kwnames, g_spherical_type, 2, a)) return nullptr;
    return PyFloat_FromDouble(geometry::chord_distance(unbox<SphericalPoint>(a[0]), unbox<SphericalPoint>(a[1])));
}

// `From` is the input point type and `Convert` the conversion function as a template argument. The
// overload of wrap for Convert's return type picks the output Python type, so each function below
// is one instantiation.
template <class From, auto Convert>
PyObject* convert_fn(const char* function, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    Args<1> a;
    // Checks the single argument p against `type` before it is unboxed as `From`.
    if (!parse_points(function, kPointParam, args, nargs, kwnames, type, 1, a)) return nullptr;
    return guarded([&] { return wrap(Convert(unbox<From>(a[0]))); });
}

// The type check is against SphericalPoint and the result is a CartesianPoint.
PyObject* spherical_to_cartesian_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return convert_fn<SphericalPoint, geometry::spherical_to_cartesian>("spherical_to_cartesian", g_spherical_type,
                                                                        args, nargs, kwnames);
}
// The type check is against CartesianPoint and the result is a SphericalPoint.
PyObject* cartesian_to_spherical_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return convert_fn<CartesianPoint, geometry::cartesian_to_spherical>("cartesian_to_spherical", g_cartesian_type,
                                                                        args, nargs, kwnames);
}
// The type check is against SphericalPoint and the result is a GeoPoint.
PyObject* spherical_to_geo_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return convert_fn<SphericalPoint, geometry::spherical_to_geo>("spherical_to_geo", g_spherical_type, args, nargs,
                                                                  kwnames);
}
// The type check is against GeoPoint and the result is a SphericalPoint.
PyObject* geo_to_spherical_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return convert_fn<GeoPoint, geometry::geo_to_spherical>("geo_to_spherical", g_geo_type, args, nargs, kwnames);
}

// This table has no null sentinel, because add_core_types iterates it with a range-for and adds
// each entry on its own.
PyMethodDef kFunctions[] = {
    {"angular_distance", as_method<angular_distance_fn>(), kFastcall,
     "angular_distance(a, b)\n--\n\nAngle in radians between the directions of two SphericalPoints (radii ignored)."},
    {"great_circle_distance",
     as_method<great_circle_distance_fn>(), kFastcall,
     "great_circle_distance(a, b, radius)\n--\n\nArc length between two directions on a sphere of the given radius."},
    {"chord_distance", as_method<chord_distance_fn>(), kFastcall,
     "chord_distance(a, b)\n--\n\nStraight-line distance between two SphericalPoints, radii included."},
    {"spherical_to_cartesian",
     as_method<spherical_to_cartesian_fn>(), kFastcall,
     "spherical_to_cartesian(p)\n--\n\nConvert a SphericalPoint to a CartesianPoint."},
    {"cartesian_to_spherical",
     as_method<cartesian_to_spherical_fn>(), kFastcall,
     "cartesian_to_spherical(p)\n--\n\nConvert a CartesianPoint to a SphericalPoint; the origin maps to (0, 0, 0)."},
    {"spherical_to_geo", as_method<spherical_to_geo_fn>(), kFastcall,
     "spherical_to_geo(p)\n--\n\nConvert a SphericalPoint to a GeoPoint; radii below 1 give altitude 0."},
    {"geo_to_spherical", as_method<geo_to_spherical_fn>(), kFastcall,
     "geo_to_spherical(p)\n--\n\nConvert a GeoPoint to a SphericalPoint (r = alt + 1)."},
};

}  // namespace

// Each overload boxes into the registered base type, so it may only run after add_core_types has
// set the matching pointer.
PyObject* wrap(const SphericalPoint& point) { return box(g_spherical_type, point); }
PyObject* wrap(const CartesianPoint& point) { return box(g_cartesian_type, point); }
PyObject* wrap(const GeoPoint& point) { return box(g_geo_type, point); }
PyObject* wrap(const ProjectedPoint& point) { return box(g_projected_type, point); }

// Registers the three constructible types, then the functions, and ProjectedPoint last. It returns
// false at the first failing step, leaving earlier registrations in the module.
bool add_core_types(PyObject* module) {
    if (!(g_spherical_type = add_type(module, kSphericalSpec))) return false;
    if (!(g_cartesian_type = add_type(module, kCartesianSpec))) return false;
    if (!(g_geo_type = add_type(module, kGeoSpec))) return false;
    // Each function is added on its own; a failure ends the loop and the call.
    for (PyMethodDef& def : kFunctions)
        if (!add_function(module, def)) return false;
    // The result is true only when ProjectedPoint is registered as well.
    return (g_projected_type = add_type(module, kProjectedSpec)) != nullptr;
}

}  // namespace korvane::py
