#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.h"

// The pauses between tries of something that another program holds for a
// while: a reader it has connected to exclusively, a key busy with its
// request. Each pause is twice as long as the one before, up to a cap, so that
// a hold of a moment costs little and a long one few tries; no pause runs past
// the deadline of what the user waits for. Every pause, and how the waiting
// ended, goes to the trace with its cause.
class Backoff {
public:
    static constexpr std::chrono::milliseconds firstPause{20};
    static constexpr std::chrono::milliseconds longestPause{250};

    // `what` names the key or reader waited for; `deadline` ends the waiting.
    Backoff(std::string what, const Deadline& deadline);
    // Traces how the waiting ended, when there was any: before the deadline,
    // or at it.
    ~Backoff();

    Backoff(const Backoff&) = delete;
    Backoff& operator=(const Backoff&) = delete;

    // Waits before the next try, which failed for `cause`. False, without
    // waiting, when the deadline leaves no time for another try.
    bool pause(std::string_view cause);

    // As pause, for a caller that waits in its own way (for the sign that the
    // other program is done, say, but no longer than this): the moment the
    // next try is due, or nothing when the deadline leaves no time for one.
    std::optional<Deadline> nextTry(std::string_view cause);

private:
    const std::string what_;
    const Deadline deadline_;
    std::chrono::milliseconds nextPause_ = firstPause;
    std::chrono::steady_clock::time_point firstFailure_;
    std::string lastCause_;
    int pauses_ = 0;
    bool gaveUp_ = false;
};
