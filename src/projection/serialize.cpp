/*
 * Turns each fitted projection kind into a framed byte stream and back. A Writer collects a
 * kind-specific payload through ProjectionCodec, which as a friend reads and rebuilds each
 * projection's private shared state, and framed() wraps that payload in the header and CRC.
 * from_bytes checks the frame and checksum first, then hands only the payload to a Reader whose
 * first error sticks, so each read routine can parse every field in sequence and test for failure
 * once near the end. After parsing, each reader checks lengths and value bounds before it
 * constructs a projection, and derived fields are recomputed rather than stored.
 */
#include "projection/serialize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "common/checksum.hpp"
#include "common/number_format.hpp"

namespace korvane::projection {
namespace {

// Eight bytes every stream starts with; from_bytes compares them before anything else, so an
// unrelated file is told apart from a damaged one.
constexpr std::array<std::uint8_t, 8> kMagic{'K', 'V', 'P', 'R', 'O', 'J', '\r', '\n'};
// Magic, u32 version, u32 kind and u64 payload length, which puts the version at offset 8, the
// kind at 12 and the length at 16.
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 8;
constexpr std::size_t kTrailerSize = 4;

// Radial strategy tags.
constexpr std::uint8_t kRadialFixed = 0;
// Written as one byte ahead of an f64 value, for either strategy.
constexpr std::uint8_t kRadialMagnitude = 1;

// A fitted Laplacian floors every degree at this value.
constexpr double kDegreeFloor = 1e-6;
// No fitted projection has an active axis this large; a bound keeps a forged set from asking
// for an absurd bitset.
constexpr std::uint64_t kMaxAxis = std::uint64_t{1} << 40;
// Unit vectors as a fit leaves them, with room for rounding. Bounding every stored vector keeps
// each sum a projection computes finite for any finite input.
constexpr double kUnitSlack = 1e-6;
// sqrt(-2 ln(smallest normal double)): no Gaussian draw of a random projection is larger.
constexpr double kLargestGaussian = 38.0;
// A kernel PCA coefficient is an eigenvector entry over the square root of an eigenvalue above ε;
// past this a sum of squares of the coordinates could overflow.
constexpr double kLargestCoefficientSum = 1e150;

// True for an empty span; a NaN or either infinity makes it false.
bool all_finite(std::span<const double> values) noexcept {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Every row of `width` values finite and no longer than `limit`.
bool rows_within(std::span<const double> values, std::size_t width, double limit) noexcept {
    // A width of 0 would never advance the loop below, so it falls back to a plain finiteness
    // check.
    if (width == 0) return all_finite(values);
    // Each row's Euclidean length is compared, so a width of 1 bounds each value's magnitude and a
    // width equal to the span's size bounds the whole vector as one row.
    for (std::size_t begin = 0; begin + width <= values.size(); begin += width) {
        double sum = 0.0;
        for (std::size_t j = begin; j < begin + width; ++j) sum += values[j] * values[j];
        if (!(std::sqrt(sum) <= limit)) return false;  // NaN and inf fail too
    }
    return true;
}

// Closed interval; a NaN fails both comparisons, so it lies outside every range.
bool in_range(double value, double low, double high) noexcept { return value >= low && value <= high; }

// Appends fields low byte first whatever the host order, so streams written on any host read the
// same.
class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v) {
        // Shifts by 0, 8, 16 and 24, so 0x01020304 becomes the bytes 04 03 02 01.
        for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void u64(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    // The bit pattern is stored, so NaN payloads, signed zeros and subnormals come back exactly.
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void f64s(std::span<const double> values) {
        // On a little-endian host the in-memory bytes already match the stream order, so one bulk
        // insert gives the same bytes as the per-value loop.
        if constexpr (std::endian::native == std::endian::little) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
            bytes_.insert(bytes_.end(), p, p + values.size() * sizeof(double));
        } else {
            for (double v : values) f64(v);
        }
    }
    // Both strategies take one tag byte and eight value bytes, so the reader always consumes a
    // fixed nine bytes.
    void radial(const RadialStrategy& r) {
        if (const auto* fixed = std::get_if<FixedRadius>(&r)) {
            u8(kRadialFixed);
            f64(fixed->value);
        } else {
            u8(kRadialMagnitude);
            // Keeps the record at nine bytes; Reader::radial reads this value and ignores it for
            // this tag.
            f64(0.0);
        }
    }
    // framed() appends through this reference and then moves the vector out.
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads a payload; the first failure sticks and every later read returns zeros.
class Reader {
public:
    // The span is not owned; the caller's bytes must outlive the Reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool failed() const noexcept { return error_.has_value(); }
    const std::string& error() const { return *error_; }
    // Only the first message is kept, so the reported error names the earliest problem rather than
    // a consequence of it.
    void fail(std::string why) {
        if (!error_) error_ = std::move(why);
    }
    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint64_t u64() { return little(8); }
    double f64() { return std::bit_cast<double>(little(8)); }
    // A count of items of `item_size` bytes each that must still fit in the payload.
    std::size_t count(std::size_t item_size, const char* what) {
        const std::uint64_t n = u64();
        if (failed()) return 0;
        // Dividing remaining() rather than multiplying n keeps the test free of overflow: with 100
        // bytes left and an item size of 32, any n above 3 fails.
        if (n > remaining() / item_size) {
            fail(std::string(what) + " claims more data than the payload holds");
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    std::vector<double> f64s(std::size_t n) {
        // Returning n zeros keeps the caller's vector sizes consistent after a failure; callers
        // pass a count() result or 0 once failed.
        if (failed()) return std::vector<double>(n, 0.0);
        if (n > remaining() / 8) {
            fail("payload ends early");
            return std::vector<double>(n, 0.0);
        }
        std::vector<double> out(n);
        if (n == 0) return out;  // memcpy may not be handed the null data of an empty vector
        if constexpr (std::endian::native == std::endian::little) {
            // Bulk copy of the stored bit patterns, matching the Writer's bulk path.
            std::memcpy(out.data(), bytes_.data() + pos_, n * 8);
            pos_ += n * 8;
        } else {
            for (double& v : out) v = f64();
        }
        return out;
    }
    RadialStrategy radial() {
        const std::uint8_t tag = u8();
        // Read for both tags so the cursor always advances nine bytes.
        const double value = f64();
        if (tag == kRadialFixed) {
            // A negative, NaN or infinite radius fails; FixedRadius is still returned so parsing
            // can continue and failure is checked later.
            if (!failed() && !(std::isfinite(value) && value >= 0.0))
                fail("the fixed radius " + format_display(value) + " is not a finite, non-negative number");
            return FixedRadius{value};
        }
        // Any tag other than 0 or 1 fails; MagnitudeRadius is then only a placeholder.
        if (tag != kRadialMagnitude && !failed()) fail("unknown radial strategy tag " + std::to_string(tag));
        return MagnitudeRadius{};
    }
    bool flag(const char* what) {
        const std::uint8_t v = u8();
        // Any byte above 1 fails instead of reading as true, so each flag value has exactly one
        // encoding.
        if (v > 1) fail(std::string(what) + " flag is neither 0 nor 1");
        return v == 1;
    }
    void expect_end() {
        // Leftover bytes are refused, since each kind's counts fully determine its payload's size.
        if (!failed() && remaining() != 0) fail(std::to_string(remaining()) + " unread bytes at the end of the payload");
    }

private:
    // Assembles a width-byte little-endian integer; after any failure it reads nothing and returns
    // 0.
    std::uint64_t little(std::size_t width) {
        if (failed()) return 0;
        if (remaining() < width) {
            fail("payload ends early");
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v |= static_cast<std::uint64_t>(bytes_[pos_ + k]) << (8 * k);
        pos_ += width;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::optional<std::string> error_;
};

// The length field counts the payload alone, which is what from_bytes compares with the bytes
// between header and trailer.
std::vector<std::uint8_t> framed(SerialKind kind, Writer& payload) {
    Writer out;
    auto& bytes = out.bytes();
    // Reserving the exact final size lets header, payload and CRC be appended without
    // reallocation.
    bytes.reserve(kHeaderSize + payload.bytes().size() + kTrailerSize);
    bytes.insert(bytes.end(), kMagic.begin(), kMagic.end());
    out.u32(kSerialFormatVersion);
    out.u32(static_cast<std::uint32_t>(kind));
    out.u64(payload.bytes().size());
    bytes.insert(bytes.end(), payload.bytes().begin(), payload.bytes().end());
    // The CRC covers magic, header and payload, every byte written so far.
    out.u32(checksum::crc32(bytes));
    // bytes is a reference into out, so a plain return would copy; the move hands over the buffer.
    return std::move(bytes);
}

// Reads straight from the frame before any Reader exists; the caller must already have checked
// that four bytes, or eight for read_u64, are present.
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t read_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(read_u32(p)) | static_cast<std::uint64_t>(read_u32(p + 4)) << 32;
}

}  // namespace

// Each write/read pair must list fields in the same order, because the stream carries no field
// tags.
class ProjectionCodec {
public:
    static void write(Writer& w, const PcaProjection& p) {
        const auto& s = *p.state_;
        w.radial(p.radial_);
        // The volumetric flag sits right after the radial record; read_pca expects it there.
        w.u8(p.volumetric_ ? 1 : 0);
        w.u64(s.dimensionality);
        // Eigenvalues and total variance are fixed-width, so d alone sizes the rest: d doubles of
        // mean and d for each of the three components.
        for (double v : s.eigenvalues) w.f64(v);
        w.f64(s.total_variance);
        w.f64s(s.mean);
        for (const auto& c : s.components) w.f64s(c);
    }

    static Result<SerializableProjection, std::string> read_pca(Reader& r) {
        const RadialStrategy radial = r.radial();
        const bool volumetric = r.flag("volumetric");
        // Mean and three components take 4·d doubles, so d is capped by the remaining bytes over
        // 32; with 800 bytes left, any d above 25 fails before allocation.
        const std::size_t d = r.count(4 * 8, "dimensionality");
        auto state = std::make_shared<PcaProjection::State>();
        state->dimensionality = d;
        // Reads after a failure yield zeros, so parsing runs straight through and failure is
        // tested once below.
        for (double& v : state->eigenvalues) v = r.f64();
        state->total_variance = r.f64();
        state->mean = r.f64s(d);
        for (auto& c : state->components) c = r.f64s(d);
        r.expect_end();
        // Checked only after a clean parse, so a truncation is reported as such rather than as a d
        // of 0 below 3.
        if (!r.failed() && d < 3) r.fail("dimensionality " + std::to_string(d) + " is below 3");
        if (r.failed()) return Err{r.error()};
        // Value bounds are checked only once the payload parsed cleanly, so each message concerns
        // real stored values.
        for (const auto& c : state->components)
            if (!rows_within(c, d, 1.0 + kUnitSlack)) return Err{std::string("a principal axis is not a unit vector")};
        // A mean of unit vectors has length at most 1 by the triangle inequality, so the same
        // bound applies to it.
        if (!rows_within(state->mean, d, 1.0 + kUnitSlack))
            return Err{std::string("the mean is not a mean of unit vectors")};
        for (double v : state->eigenvalues)
            if (!(std::isfinite(v) && v >= 0.0)) return Err{std::string("an eigenvalue is not a finite variance")};
        if (!(std::isfinite(state->total_variance) && state->total_variance >= 0.0))
            return Err{std::string("the total variance is not a finite variance")};
        // volumetric_ is set on this copy before it is returned and shared.
        PcaProjection p(std::move(state), radial);
        p.volumetric_ = volumetric;
        return SerializableProjection{std::move(p)};
    }

    static void write(Writer& w, const RandomProjection& p) {
        const auto& s = *p.state_;
        w.radial(p.radial_);
        // No volumetric flag for this kind: the payload is radial, d, then three directions of d
        // doubles.
        w.u64(s.dimensionality);
        for (const auto& dir : s.directions) w.f64s(dir);
    }

    static Result<SerializableProjection, std::string> read_random(Reader& r) {
        const RadialStrategy radial = r.radial();
        // Three directions of d doubles each cap d at the remaining bytes over 24.
        const std::size_t d = r.count(3 * 8, "dimensionality");
        auto state = std::make_shared<RandomProjection::State>();
        state->dimensionality = d;
        for (auto& dir : state->directions) dir = r.f64s(d);
        r.expect_end();
        if (!r.failed() && d < 3) r.fail("dimensionality " + std::to_string(d) + " is below 3");
        if (r.failed()) return Err{r.error()};
        for (const auto& dir : state->directions)
            if (!rows_within(dir, 1, kLargestGaussian)) return Err{std::string("a direction holds a value no Gaussian draw gives")};
        return SerializableProjection{RandomProjection(std::move(state), radial)};
    }

    static void write(Writer& w, const KernelPcaProjection& p) {
        const auto& s = *p.state_;
        w.radial(p.radial_);
        w.u8(p.volumetric_ ? 1 : 0);
        w.u64(s.dimensionality);
        // This count n sizes row_means and the three coefficient arrays; the training matrix adds
        // n·d doubles.
        w.u64(s.row_means.size());
        w.f64(s.sigma);
        w.f64(s.kernel_mean);
        w.f64(s.total_kernel_variance);
        for (double v : s.eigenvalues) w.f64(v);
        w.f64s(s.row_means);
        for (const auto& a : s.coefficients) w.f64s(a);
        w.f64s(s.training);
    }

    static Result<SerializableProjection, std::string> read_kernel(Reader& r) {
        const RadialStrategy radial = r.radial();
        const bool volumetric = r.flag("volumetric");
        // Read raw here; d is checked against the bytes left only after the n-sized arrays are
        // consumed.
        const std::uint64_t d = r.u64();
        // row_means plus three coefficient arrays need 4·n doubles, hence the 32-byte item size.
        const std::size_t n = r.count(4 * 8, "training point count");
        auto state = std::make_shared<KernelPcaProjection::State>();
        state->sigma = r.f64();
        // Recomputed from sigma rather than stored; sigma 2 gives 0.125. A zero sigma gives
        // infinity here and is rejected below.
        state->gamma = 0.5 / (state->sigma * state->sigma);  // as the fit derives it
        state->kernel_mean = r.f64();
        state->total_kernel_variance = r.f64();
        for (double& v : state->eigenvalues) v = r.f64();
        state->row_means = r.f64s(n);
        for (auto& a : state->coefficients) a = r.f64s(n);
        // After the arrays exactly n·d doubles must remain. n == 0 is tested before the division,
        // and testing d against remaining()/8/n keeps n*d*8 from overflowing; with n 2 and 80
        // bytes left, only d 5 passes.
        if (!r.failed() && (d < 3 || n == 0 || d > r.remaining() / 8 / n || n * d * 8 != r.remaining()))
            r.fail("training points do not match " + std::to_string(n) + " rows of dimension " + std::to_string(d) +
                   " (dimension at least 3, at least one row)");
        // Cast only after the check above bounded d; after a failure the value goes unused.
        state->dimensionality = static_cast<std::size_t>(d);
        // On failure nothing is read, so no allocation is sized by unchecked counts.
        state->training = r.f64s(r.failed() ? 0 : n * static_cast<std::size_t>(d));
        r.expect_end();
        // The negated test also rejects a NaN bandwidth; infinity passes it and is caught on the
        // next line.
        if (!r.failed() && !(state->sigma > 0.0)) r.fail("kernel bandwidth is not positive");
        if (!r.failed() && !std::isfinite(state->sigma)) r.fail("kernel bandwidth is not finite");
        if (r.failed()) return Err{r.error()};
        // Training rows are unit vectors, so every kernel value, mean and centred value is in [0, 1]
        // or [-2, 2].
        if (!rows_within(state->training, state->dimensionality, 1.0 + kUnitSlack))
            return Err{std::string("a training point is not a unit vector")};
        // The slack on both ends admits rounding just below 0 or above 1.
        const auto kernel_value = [](double v) { return in_range(v, -kUnitSlack, 1.0 + kUnitSlack); };
        if (!kernel_value(state->kernel_mean) || !std::all_of(state->row_means.begin(), state->row_means.end(), kernel_value))
            return Err{std::string("a kernel mean is outside [0, 1]")};
        if (!all_finite(state->eigenvalues) || !std::isfinite(state->total_kernel_variance))
            return Err{std::string("an eigenvalue or the total kernel variance is not finite")};
        // Each array's absolute sum is capped; NaN or infinity also fails, since the negated
        // comparison holds for them.
        for (const auto& a : state->coefficients) {
            double sum = 0.0;
            for (double v : a) sum += std::fabs(v);
            if (!(sum <= kLargestCoefficientSum)) return Err{std::string("the coefficients are not those of a fit")};
        }
        KernelPcaProjection p(std::move(state), radial);
        p.volumetric_ = volumetric;
        return SerializableProjection{std::move(p)};
    }

    static void write(Writer& w, const LaplacianEigenmapProjection& p) {
        const auto& s = *p.state_;
        w.radial(p.radial_);
        w.u64(s.dimensionality);
        w.u64(s.degrees.size());
        w.f64(s.active_threshold);
        w.f64(s.connectivity_ratio);
        for (double v : s.eigenvalues) w.f64(v);
        w.f64s(s.degrees);
        for (const auto& e : s.eigenvectors) w.f64s(e);
        // Each active set is its length followed by its axes; read_laplacian requires them
        // strictly ascending.
        for (const auto& set : s.active_sets) {
            w.u64(set.size());
            for (std::size_t axis : set) w.u64(axis);
        }
    }

    static Result<SerializableProjection, std::string> read_laplacian(Reader& r) {
        const RadialStrategy radial = r.radial();
        auto state = std::make_shared<LaplacianEigenmapProjection::State>();
        // Taken as stored; only a value of 0 is rejected, after parsing.
        state->dimensionality = static_cast<std::size_t>(r.u64());
        // Each training point costs at least five eight-byte words: its degree, three eigenvector
        // entries and its active set's length.
        const std::size_t n = r.count(5 * 8, "training point count");
        state->active_threshold = r.f64();
        state->connectivity_ratio = r.f64();
        for (double& v : state->eigenvalues) v = r.f64();
        state->degrees = r.f64s(n);
        for (auto& e : state->eigenvectors) e = r.f64s(n);
        // After a failure no sets are read, so the loop does not run over a zeroed count.
        state->active_sets.resize(r.failed() ? 0 : n);
        for (auto& set : state->active_sets) {
            // Each count is checked against the bytes still left, so a set cannot claim more axes
            // than the payload carries.
            const std::size_t size = r.count(8, "active set");
            set.resize(size);
            for (std::size_t& axis : set) axis = static_cast<std::size_t>(r.u64());
            if (r.failed()) break;
            for (std::size_t k = 0; k < set.size(); ++k) {
                // Strict ascent rules out duplicates and disorder: {2, 5, 9} passes while {2, 2}
                // or {5, 3} fails; kMaxAxis caps the largest axis.
                if (set[k] >= kMaxAxis || (k > 0 && set[k] <= set[k - 1])) {
                    r.fail("an active set is not a strictly ascending list of axes");
                    break;
                }
            }
            // Stops reading further sets at the first failure.
            if (r.failed()) break;
        }
        r.expect_end();
        if (r.failed()) return Err{r.error()};
        if (n < 4) return Err{std::string("fewer than 4 training points")};
        if (state->dimensionality == 0) return Err{std::string("dimensionality is 0")};
        for (double degree : state->degrees) {
            // The negated comparison rejects a NaN degree as well as a small one.
            if (!(degree >= kDegreeFloor) || !std::isfinite(degree))
                return Err{std::string("a node degree is below the floor of a fitted graph")};
        }
        for (const auto& e : state->eigenvectors)
            if (!rows_within(e, n, 1.0 + kUnitSlack)) return Err{std::string("an eigenvector is not a unit vector")};
        if (!all_finite(state->eigenvalues)) return Err{std::string("an eigenvalue is not finite")};
        if (!std::isfinite(state->active_threshold)) return Err{std::string("the active threshold is not finite")};
        if (!(std::isfinite(state->connectivity_ratio) && state->connectivity_ratio >= 0.0))
            return Err{std::string("the connectivity ratio is not a finite, non-negative number")};
        // Derived state, recomputed exactly as the fit computes it.
        state->sqrt_degrees.resize(n);
        // The degrees are by now all finite and at least kDegreeFloor, so each root is positive
        // and finite.
        for (std::size_t i = 0; i < n; ++i) state->sqrt_degrees[i] = std::sqrt(state->degrees[i]);
        // Built last, from active sets already checked ascending and below kMaxAxis.
        state->index_bitsets();
        return SerializableProjection{LaplacianEigenmapProjection(std::move(state), radial)};
    }

    static void write(Writer& w, const UmapSphereProjection& p) {
        const auto& s = *p.state_;
        w.radial(p.radial_);
        w.u64(s.d);
        w.u64(s.k);
        w.u64(s.positions.size());
        w.f64(s.neighbor_preservation);
        // Positions go out as consecutive x, y, z triples, which read_umap reads back as one flat
        // array of 3·n doubles.
        for (const auto& position : s.positions) w.f64s(position);
        w.f64s(*s.points);
    }

    static Result<SerializableProjection, std::string> read_umap(Reader& r) {
        const RadialStrategy radial = r.radial();
        const std::uint64_t d = r.u64();
        const std::uint64_t k = r.u64();
        // Each layout point takes three doubles, so n is capped at the remaining bytes over 24.
        const std::size_t n = r.count(3 * 8, "layout point count");
        const double preservation = r.f64();
        const std::vector<double> flat = r.f64s(3 * n);
        // std::max guards the division when n is 0; then no training bytes may remain, and the n <
        // 4 test below rejects the layout.
        if (!r.failed() && (d < 3 || d > r.remaining() / 8 / std::max<std::size_t>(n, 1) || n * d * 8 != r.remaining()))
            r.fail("training points do not match " + std::to_string(n) + " rows of dimension " + std::to_string(d) +
                   " (dimension at least 3)");
        std::vector<double> points = r.f64s(r.failed() ? 0 : n * static_cast<std::size_t>(d));
        r.expect_end();
        if (r.failed()) return Err{r.error()};
        // n must be at least 4 and fit in 32 bits.
        if (n < 4 || n > std::numeric_limits<std::uint32_t>::max())
            return Err{"a layout of " + std::to_string(n) + " points cannot come from a fit"};
        // With n at least 4, n - 1 cannot wrap; n = 4 allows k from 1 to 3.
        if (k < 1 || k > n - 1) return Err{"neighbour count " + std::to_string(k) + " is outside [1, n - 1]"};
        if (!rows_within(flat, 3, 1.0 + kUnitSlack)) return Err{std::string("a layout position lies outside the unit sphere")};
        if (!rows_within(points, static_cast<std::size_t>(d), 1.0 + kUnitSlack))
            return Err{std::string("a training point is not a unit vector")};
        // A NaN preservation fails in_range and is rejected.
        if (!in_range(preservation, 0.0, 1.0)) return Err{std::string("the neighbour preservation is outside [0, 1]")};
        std::vector<geometry::Vec3> positions(n);
        // Regroups the flat triples, so positions[i] holds flat[3i], flat[3i+1] and flat[3i+2].
        for (std::size_t i = 0; i < n; ++i) positions[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
        return SerializableProjection{UmapSphereProjection::restore(static_cast<std::size_t>(d),
                                                                    static_cast<std::size_t>(k), std::move(positions),
                                                                    std::move(points), preservation, radial)};
    }
};

// Each to_bytes overload writes its payload through the matching ProjectionCodec::write, then
// frames it with its own SerialKind.
std::vector<std::uint8_t> to_bytes(const PcaProjection& p) {
    Writer w;
    ProjectionCodec::write(w, p);
    return framed(SerialKind::Pca, w);
}

std::vector<std::uint8_t> to_bytes(const RandomProjection& p) {
    Writer w;
    ProjectionCodec::write(w, p);
    return framed(SerialKind::Random, w);
}

std::vector<std::uint8_t> to_bytes(const KernelPcaProjection& p) {
    Writer w;
    ProjectionCodec::write(w, p);
    return framed(SerialKind::KernelPca, w);
}

std::vector<std::uint8_t> to_bytes(const LaplacianEigenmapProjection& p) {
    Writer w;
    ProjectionCodec::write(w, p);
    return framed(SerialKind::Laplacian, w);
}

std::vector<std::uint8_t> to_bytes(const UmapSphereProjection& p) {
    Writer w;
    ProjectionCodec::write(w, p);
    return framed(SerialKind::Umap, w);
}

// Used to prefix load errors; a value outside the listed kinds falls through to unknown.
const char* serial_kind_name(SerialKind kind) noexcept {
    switch (kind) {
        case SerialKind::Pca: return "PcaProjection";
        case SerialKind::Random: return "RandomProjection";
        case SerialKind::KernelPca: return "KernelPcaProjection";
        case SerialKind::Laplacian: return "LaplacianEigenmap";
        case SerialKind::Umap: return "UmapSphereProjection";
    }
    return "unknown";
}

Result<SerializableProjection, std::string> from_bytes(std::span<const std::uint8_t> bytes) {
    // The magic is compared before the size, so an unrelated short file is reported as
    // unrecognised rather than truncated.
    if (bytes.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
        return Err{std::string("not a korvane projection (unrecognised header)")};
    if (bytes.size() < kHeaderSize + kTrailerSize)
        return Err{std::string("truncated: ") + std::to_string(bytes.size()) + " bytes is shorter than the header"};
    const std::uint32_t version = read_u32(bytes.data() + 8);
    if (version != kSerialFormatVersion)
        return Err{"format version " + std::to_string(version) + " is not supported (this build reads version " +
                   std::to_string(kSerialFormatVersion) + ")"};
    const std::uint32_t kind = read_u32(bytes.data() + 12);
    const std::uint64_t length = read_u64(bytes.data() + 16);
    // Cannot underflow: the size was checked against header plus trailer above.
    const std::size_t available = bytes.size() - kHeaderSize - kTrailerSize;
    if (length > available)
        return Err{"truncated: the payload should hold " + std::to_string(length) + " bytes, " +
                   std::to_string(available) + " are present"};
    // The length must match exactly; extra bytes between payload and CRC are refused.
    if (length < available)
        return Err{std::to_string(available - length) + " unexpected bytes after the payload"};
    // body is both the CRC's offset and the count of bytes it covers; a 100-byte payload puts the
    // CRC at 124.
    const std::size_t body = kHeaderSize + static_cast<std::size_t>(length);
    if (checksum::crc32(bytes.first(body)) != read_u32(bytes.data() + body))
        return Err{std::string("checksum mismatch: the bytes were altered or damaged")};

    // The Reader sees only the payload, so expect_end refers to the payload's end, not the CRC.
    Reader r(bytes.subspan(kHeaderSize, static_cast<std::size_t>(length)));
    // A placeholder that every listed case overwrites; the default case returns directly.
    Result<SerializableProjection, std::string> loaded = Err{std::string()};
    switch (static_cast<SerialKind>(kind)) {
        case SerialKind::Pca: loaded = ProjectionCodec::read_pca(r); break;
        case SerialKind::Random: loaded = ProjectionCodec::read_random(r); break;
        case SerialKind::KernelPca: loaded = ProjectionCodec::read_kernel(r); break;
        case SerialKind::Laplacian: loaded = ProjectionCodec::read_laplacian(r); break;
        case SerialKind::Umap: loaded = ProjectionCodec::read_umap(r); break;
        // Any kind value without a case above is reported by its number.
        default: return Err{"unknown projection kind " + std::to_string(kind)};
    }
    // The kind name prefixes the reader's message, as in "malformed PcaProjection payload:
    // dimensionality 2 is below 3".
    if (!loaded) return Err{std::string("malformed ") + serial_kind_name(static_cast<SerialKind>(kind)) +
                            " payload: " + loaded.error()};
    return loaded;
}

}  // namespace korvane::projection
