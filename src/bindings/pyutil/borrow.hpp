// A non-blocking reader/writer flag for objects whose calls need exclusive or shared access.
#pragma once

#include <atomic>

namespace korvane::py {

// Exclusive and shared use of one object without waiting: a conflicting use is refused at once,
// so the caller can raise instead of blocking. 0 is free, a positive count is shared, -1 exclusive.
class BorrowFlag {
public:
    bool try_share() noexcept {
        long current = state_.load(std::memory_order_relaxed);
        do {
            if (current < 0) return false;
        } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
        return true;
    }
    void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_take() noexcept {
        long expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void give_back() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<long> state_{0};
};

// Holds the flag for one call; false when the flag could not be taken.
template <bool Exclusive>
class Borrow {
public:
    explicit Borrow(BorrowFlag& flag) noexcept : flag_(flag), held_(Exclusive ? flag.try_take() : flag.try_share()) {}
    ~Borrow() {
        if (!held_) return;
        if constexpr (Exclusive)
            flag_.give_back();
        else
            flag_.unshare();
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    BorrowFlag& flag_;
    bool held_;
};

}  // namespace korvane::py
