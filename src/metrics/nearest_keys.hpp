// The k smallest keys of a stream of items offered in ascending index order, kept sorted in one
// pass: an equal key never displaces a kept one, so ties go to the lower index, as a sort of
// (key, index) pairs would order them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::metrics {

class NearestKeys {
public:
    // Writes the kept indices to `out` (k of them once k items have been offered); k > 0.
    NearestKeys(std::size_t k, std::uint32_t* out) : keys_(k), out_(out), k_(k) {}

    void reset(std::uint32_t* out) noexcept {
        out_ = out;
        kept_ = 0;
    }

    void offer(std::int64_t key, std::uint32_t index) noexcept {
        if (kept_ == k_ && key >= keys_[k_ - 1]) return;
        std::size_t at = kept_ == k_ ? k_ - 1 : kept_++;
        for (; at > 0 && keys_[at - 1] > key; --at) {
            keys_[at] = keys_[at - 1];
            out_[at] = out_[at - 1];
        }
        keys_[at] = key;
        out_[at] = index;
    }

    // The kept keys, ascending, and how many there are.
    const std::int64_t* keys() const noexcept { return keys_.data(); }
    std::size_t kept() const noexcept { return kept_; }

private:
    std::vector<std::int64_t> keys_;
    std::uint32_t* out_;
    std::size_t k_;
    std::size_t kept_ = 0;
};

}  // namespace korvane::metrics
