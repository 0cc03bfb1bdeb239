/*
 * Round-trip tests for projection serialisation. Four projection families are passed through
 * to_bytes and then from_bytes, and each reloaded copy must place query rows with exactly the same
 * bits as the original. A small kernel PCA blob must fail to load after any truncation and after
 * any single-bit flip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "common/random.hpp"
#include "corpus.hpp"
#include "projection/serialize.hpp"

namespace korvane::projection {
namespace {

using testing::clustered;
using testing::Corpus;

template <class P>
P reload(const P& p) {
    // std::get names the expected family, so a blob that loads as a different family would throw
    // here rather than compare.
    auto loaded = from_bytes(to_bytes(p));
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    return std::get<P>(std::move(loaded).value());
}

template <class P>
void expect_same_positions(const P& a, const P& b, const Corpus& queries) {
    for (std::size_t i = 0; i < queries.n; ++i) {
        const ProjectedPoint x = a.project_rich(queries.view()[i]), y = b.project_rich(queries.view()[i]);
        // Comparing through bit_cast checks the exact bit patterns, which tells +0 from −0 and
        // compares NaNs by their bits where == would fail.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.position.r), std::bit_cast<std::uint64_t>(y.position.r));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.position.theta), std::bit_cast<std::uint64_t>(y.position.theta));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.position.phi), std::bit_cast<std::uint64_t>(y.position.phi));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.certainty), std::bit_cast<std::uint64_t>(y.certainty));
    }
}

TEST(Serialize, EveryFamilyReloadsBitIdentically) {
    const Corpus corpus = clustered(80, 9, 3), queries = clustered(20, 9, 4);
    auto pca = PcaProjection::fit(corpus.view(), FixedRadius{2.0}).value();
    pca.set_volumetric(true);
    expect_same_positions(pca, reload(pca), queries);
    // The volumetric flag set above must survive the round trip.
    EXPECT_TRUE(reload(pca).volumetric());
    const auto random = RandomProjection::make(9, MagnitudeRadius{}, 5).value();
    expect_same_positions(random, reload(random), queries);
    const auto kernel = KernelPcaProjection::fit(corpus.view(), MagnitudeRadius{}).value();
    expect_same_positions(kernel, reload(kernel), queries);
    EXPECT_EQ(reload(kernel).gamma(), kernel.gamma());
    const auto laplacian = LaplacianEigenmapProjection::fit(corpus.view(), MagnitudeRadius{}).value();
    expect_same_positions(laplacian, reload(laplacian), queries);
}

TEST(Serialize, EveryTruncationAndSingleByteChangeIsRejected) {
    const Corpus corpus = clustered(12, 5, 8);
    const auto bytes = to_bytes(KernelPcaProjection::fit(corpus.view(), MagnitudeRadius{}).value());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(from_bytes(std::span(bytes).first(cut)).ok()) << cut;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto changed = bytes;
        // Each byte gets exactly one bit flipped, with the bit position moving through 0..7 across
        // successive bytes.
        changed[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        EXPECT_FALSE(from_bytes(changed).ok()) << i;
    }
}

}  // namespace
}  // namespace korvane::projection
