/*
 * Tests the geometry library's error texts, cosine similarity, spherical interpolation and seeded
 * synthetic embedder. Most tests are table-driven, checking each case against a value worked out
 * by hand or recomputed independently. Slerp results are checked through angular distances along
 * the arc. The embedder's noise is reproduced with plain integer arithmetic. No state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "geometry/distance.hpp"
#include "geometry/error.hpp"
#include "geometry/interpolation.hpp"
#include "geometry/synthetic.hpp"
#include "fixtures.hpp"

namespace korvane::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case pairs one error with two renderings. display gives the message with the allowed range
// spelled out. debug gives a structured form that names the fields of two-value variants.
TEST(GeometryError, DisplayTexts) {
    const struct {
        KorvaneError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {InvalidRadius{-1}, "invalid radius -1: must be >= 0", "InvalidRadius(-1)"},
        {InvalidTheta{kNaN}, "invalid theta NaN: must be in [0, 2π)", "InvalidTheta(NaN)"},
        {InvalidPhi{4}, "invalid phi 4: must be in [0, π]", "InvalidPhi(4)"},
        {InvalidLatitude{91}, "invalid latitude 91: must be in [-90, 90]", "InvalidLatitude(91)"},
        {InvalidLongitude{-181.5}, "invalid longitude -181.5: must be in [-180, 180]", "InvalidLongitude(-181.5)"},
        {InvalidAltitude{-0.5}, "invalid altitude -0.5: must be >= 0", "InvalidAltitude(-0.5)"},
        {InvalidShellBounds{2, 1}, "invalid shell bounds: inner 2 must be < outer 1",
         "InvalidShellBounds { inner: 2, outer: 1 }"},
        {InvalidBandBounds{1.5, 0.5}, "invalid band bounds: phi_min 1.5 must be < phi_max 0.5",
         "InvalidBandBounds { phi_min: 1.5, phi_max: 0.5 }"},
        {InvalidConeAngle{0}, "invalid cone: half_angle 0 must be in (0, π]", "InvalidConeAngle(0)"},
        {InvalidCapAngle{4}, "invalid cap: half_angle 4 must be in (0, π]", "InvalidCapAngle(4)"},
        {InvalidWedgeBounds{-1, 7}, "invalid wedge bounds: theta_min -1 and theta_max 7 must be in [0, 2π)",
         "InvalidWedgeBounds { theta_min: -1, theta_max: 7 }"},
        {ZeroVector{}, "zero vector cannot be normalized", "ZeroVector"},
        {DimensionMismatch{3, 2}, "vector length mismatch: expected 3, got 2",
         "DimensionMismatch { expected: 3, actual: 2 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.error), c.display);
        EXPECT_EQ(debug(c.error), c.debug);
    }
}

// Every case would overflow a naive dot product or norm. In the first, 1e200 squared exceeds the
// double range, yet the directions (1,0,0) and (1,1,0) must still give 1/√2. The last case shows
// that a zero vector gives 0 rather than an error.
TEST(CosineSimilarity, HugeValuesAreRescaledInsteadOfOverflowing) {
    struct Case {
        std::vector<double> a, b;
        double expected;
    };
    const Case cases[] = {
        {{1e200, 0, 0}, {1e200, 1e200, 0}, std::sqrt(0.5)},
        {{1e200, -1e200}, {1e200, 1e200}, 0.0},  // products overflow to +inf and -inf
        {{1e300, 1e300}, {2, 2}, 1.0},
        {{-1e308, 0}, {1e-300, 0}, -1.0},
        {{1e200, 0}, {0, 0}, 0.0},
    };
    for (const Case& c : cases) {
        // Streaming a[0] identifies the failing case.
        EXPECT_NEAR(cosine_similarity(c.a, c.b).value(), c.expected, 1e-15) << c.a[0];
    }
    // Ordinary inputs never take the rescaled path: the plain formula, bit for bit.
    const std::vector<double> a{0.3, -1.7, 2.5}, b{1.1, 0.4, -0.9};
    // The reference sums in the same order as the plain formula, so EXPECT_EQ can demand an
    // identical result; another order could differ in the last bit.
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < 3; ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    EXPECT_EQ(cosine_similarity(a, b).value(), ab / (std::sqrt(aa) * std::sqrt(bb)));
}

TEST(CosineSimilarity, EdgeCases) {
    const std::vector<double> empty;
    const std::vector<double> zero{0, 0, 0}, a{1, 2, 3}, b{-2, -4, -6}, c{3, -1, 5};
    // Empty and zero vectors give 0 instead of failing; only a length mismatch is an error.
    EXPECT_EQ(cosine_similarity(empty, empty).value(), 0.0);
    EXPECT_EQ(cosine_similarity(zero, a).value(), 0.0);
    EXPECT_EQ(cosine_similarity(a, b).value(), -1.0);  // clamped even if rounding overshoots
    // Worked numbers: a·c = 3 - 2 + 15 = 16, |a|² = 14 and |c|² = 35.
    EXPECT_NEAR(cosine_similarity(a, c).value(), (3 - 2 + 15) / (std::sqrt(14.0) * std::sqrt(35.0)), 1e-15);
    const auto mismatch = cosine_similarity(a, std::vector<double>{1, 2});
    ASSERT_FALSE(mismatch.ok());
    // The first argument's length is reported as expected and the second's as actual.
    EXPECT_EQ(display(mismatch.error()), "vector length mismatch: expected 3, got 2");
}

using testing::at;

// Identical endpoints give radius 1 even though the input has r = 5, while both angles pass
// through unchanged.
TEST(Slerp, SamePointReturnsUnitRadiusAndOwnAngles) {
    const SphericalPoint a = at(0.7, 1.1, 5.0);
    const SphericalPoint s = slerp(a, a, 0.7);
    EXPECT_EQ(s.r, 1.0);
    EXPECT_EQ(s.theta, 0.7);
    EXPECT_EQ(s.phi, 1.1);
}

// t = 2.0 must act as 1.0 and t = -1.0 as 0.0. The distances from a to s and from s to b must
// split the total arc as t and 1 - t, which holds only if s lies on the great-circle arc.
TEST(Slerp, ClampsTAndFollowsTheGreatCircle) {
    const SphericalPoint a = at(0.0, 1.0), b = at(1.2, 0.6);
    const struct {
        double t, expected_t;
    } cases[] = {{2.0, 1.0}, {-1.0, 0.0}, {0.25, 0.25}, {0.5, 0.5}};
    const double total = angular_distance(a, b);
    for (const auto& c : cases) {
        const SphericalPoint s = slerp(a, b, c.t);
        EXPECT_NEAR(s.r, 1.0, 1e-15);
        EXPECT_NEAR(angular_distance(a, s), c.expected_t * total, 1e-12) << c.t;
        EXPECT_NEAR(angular_distance(s, b), (1 - c.expected_t) * total, 1e-12) << c.t;
    }
}

TEST(Slerp, OppositeDirectionsTurnThroughTheAuxiliaryPlane) {
    // Poles: |z| >= 0.9, so the path turns towards +x and crosses the equator there.
    const SphericalPoint mid = slerp(at(0, 0), at(0, kPi), 0.5);
    // Halfway between the two poles lands on the equator at azimuth 0, the +x direction.
    EXPECT_NEAR(mid.phi, kPi / 2, 1e-12);
    EXPECT_NEAR(mid.theta, 0.0, 1e-12);
    // Antipodes on the equator turn towards +z.
    const SphericalPoint up = slerp(at(0, kPi / 2), at(kPi, kPi / 2), 0.5);
    EXPECT_NEAR(up.phi, 0.0, 1e-7);
}

TEST(SyntheticEmbedder, DeterministicNoiseAndFeatureAssignment) {
    // Features are axis/value pairs for a 128-entry vector. Axis 3 appears twice and axis 200 is
    // out of range.
    const std::vector<SyntheticFeature> features{{3, 0.5}, {200, 9.0}, {3, 0.8}, {127, -1.0}};
    const auto first = embed(features, 42);
    EXPECT_EQ(first, embed(features, 42));
    EXPECT_NE(first, embed(features, 43));
    ASSERT_EQ(first.size(), 128u);

    // With no features, only the noise remains, bounded to [-0.02, 0.02).
    const auto plain = embed({}, 42);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_GE(plain[i], -0.02);
        EXPECT_LT(plain[i], 0.02);
    }
    // The later pair for axis 3 wins; axis 200 changes nothing; noise is added on top.
    EXPECT_EQ(first[3], 0.8 + plain[3]);
    EXPECT_EQ(first[127], -1.0 + plain[127]);
    for (std::size_t i : {0u, 1u, 4u, 126u}) EXPECT_EQ(first[i], plain[i]);
}

TEST(SyntheticEmbedder, NoiseStreamMatchesTheLinearCongruentialDefinition) {
    // Recomputed here with plain integer arithmetic rather than through the shared generator.
    std::uint64_t state = 7;
    const auto v = embed({}, 7);
    for (double value : v) {
        // Unsigned arithmetic wraps mod 2^64. The state steps before each draw, so the first value
        // already uses the stepped seed.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Shifting right by 33 keeps the top 31 bits, and dividing by 2^31 gives u in [0, 1).
        const double u = static_cast<double>(state >> 33) / 2147483648.0;
        // The noise (u - 0.5) · 0.04 spans -0.02 at u = 0 up to just below 0.02.
        EXPECT_EQ(value, (u - 0.5) * 0.04);
    }
}

}  // namespace
}  // namespace korvane::geometry
