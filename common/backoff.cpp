/*
 * Spaces out repeated tries with pauses that double up to longestPause and never run past the
 * deadline. pause() sleeps until the moment nextTry() returns; a caller can also use nextTry()
 * alone and wait its own way. The destructor sums up the waiting in the trace.
 */
#include "common/backoff.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/debug_print.h"

namespace {

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Backoff::Backoff(std::string what, const Deadline& deadline)
    : what_(std::move(what))
    , deadline_(deadline)
{
}

Backoff::~Backoff()
{
    // Without a single pause nothing is traced, even if the deadline had already passed at the
    // first failure.
    if (pauses_ == 0)
        return;
    // A try made after the last pause may itself run into the deadline (a
    // call to the service that has not returned in time): the waiting ended
    // at the deadline just the same.
    if (gaveUp_ || deadline_.remaining() <= std::chrono::milliseconds::zero())
        traceFailure(what_, ": still ", lastCause_, " at the deadline, after ", pauses_, " pauses, ",
                     millisecondsSince(firstFailure_), " ms in all");
    else
        traceLine(what_, ": waited ", pauses_, " times, ", millisecondsSince(firstFailure_), " ms in all, while ",
                  lastCause_);
}

bool Backoff::pause(std::string_view cause)
{
    const std::optional<Deadline> until = nextTry(cause);
    if (!until)
        return false;
    std::this_thread::sleep_until(until->end());
    return true;
}

std::optional<Deadline> Backoff::nextTry(std::string_view cause)
{
    if (pauses_ == 0)
        firstFailure_ = std::chrono::steady_clock::now();
    lastCause_ = cause;
    const std::chrono::milliseconds left = deadline_.remaining();
    if (left <= std::chrono::milliseconds::zero()) {
        gaveUp_ = true;
        return std::nullopt;
    }
    // With 200 ms due next and 50 ms left, the pause is 50 ms, which allows one last try at the
    // deadline.
    const std::chrono::milliseconds length = std::min(nextPause_, left);
    ++pauses_;
    traceLine(what_, ": ", lastCause_, "; trying again within ", length.count(), " ms (pause ", pauses_, ")");
    nextPause_ = std::min(nextPause_ * 2, longestPause);
    return Deadline(length);
}
