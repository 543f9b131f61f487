#pragma once

#include <algorithm>
#include <chrono>

// The moment by which something the user waits for must be over: the first
// screen's part of one key, a credential listing, a deletion. Every call made
// for it gets the time that is left, not a limit of its own, so that however
// many calls a key makes the host send, the wait as a whole stays bounded.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `limit` from now.
    explicit Deadline(std::chrono::milliseconds limit) noexcept
        : end_(Clock::now() + limit)
    {
    }

    // Whichever of the two comes first.
    static Deadline earlier(const Deadline& one, const Deadline& other) noexcept
    {
        return Deadline(std::min(one.end_, other.end_));
    }

    Clock::time_point end() const noexcept { return end_; }

    bool hasPassed() const noexcept { return Clock::now() >= end_; }

    // Whole milliseconds left, never below zero.
    std::chrono::milliseconds remaining() const noexcept
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        return std::max(left, std::chrono::milliseconds::zero());
    }

private:
    explicit Deadline(Clock::time_point end) noexcept
        : end_(end)
    {
    }

    Clock::time_point end_;
};
