#include "common/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvane {
namespace {

// An indexed view reads the chosen rows in the chosen order, over uniform and ragged buffers,
// and a repeated index reads the same row twice.
TEST(RowsView, IndexedViewReadsTheChosenRows) {
    const std::vector<double> values{0, 1, 10, 11, 20, 21, 30, 31};
    const std::vector<std::size_t> offsets{0, 2, 4, 6, 8};
    const std::vector<std::uint64_t> pick{3, 0, 3};
    for (const std::size_t* ragged : {static_cast<const std::size_t*>(nullptr), offsets.data()}) {
        RowsView view{values.data(), pick.size(), ragged ? 0u : 2u, ragged};
        view.index = pick.data();
        ASSERT_EQ(view.size(), 3u);
        for (std::size_t i = 0; i < pick.size(); ++i) {
            const auto row = view[i];
            ASSERT_EQ(row.size(), 2u);
            EXPECT_EQ(row[0], 10.0 * static_cast<double>(pick[i]));
            EXPECT_EQ(row[1], 10.0 * static_cast<double>(pick[i]) + 1.0);
        }
    }
}

}  // namespace
}  // namespace korvane
