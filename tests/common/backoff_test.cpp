// Runs with FIDO_DEBUG set (see tests/CMakeLists.txt): the trace of how a
// wait ended is part of what is checked.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/backoff.h"
#include "common/debug_print.h"

namespace {

using std::chrono::milliseconds;

constexpr char holder[] = "another program holds the reader exclusively (sharing violation)";

// What the Backoff traced while it lived, its destructor's line included.
template <class Waiting>
std::string traceOf(Waiting waiting)
{
    testing::internal::CaptureStderr();
    waiting();
    return testing::internal::GetCapturedStderr();
}

TEST(BackoffTest, PausesDoubleUpToTheLongestAndNoneRunsPastTheDeadline)
{
    ASSERT_TRUE(isTraceOn());
    Backoff backoff("Reader 00 00", Deadline(milliseconds(10'000)));
    for (const int expected : {20, 40, 80, 160, 250, 250}) {
        const Deadline::Clock::time_point before = Deadline::Clock::now();
        const std::optional<Deadline> nextTry = backoff.nextTry(holder);
        const Deadline::Clock::time_point after = Deadline::Clock::now();
        ASSERT_TRUE(nextTry);
        EXPECT_GE(nextTry->end() - before, milliseconds(expected));
        EXPECT_LE(nextTry->end() - after, milliseconds(expected));
    }

    const Deadline close(milliseconds(100));
    Backoff nearTheEnd("Reader 00 00", close);
    int pauses = 0;
    while (const std::optional<Deadline> nextTry = nearTheEnd.nextTry(holder)) {
        EXPECT_LE(nextTry->end(), close.end());
        std::this_thread::sleep_until(nextTry->end());
        ++pauses;
    }
    EXPECT_EQ(close.remaining(), milliseconds(0)); // no whole millisecond left for another try
    EXPECT_LE(pauses, 4); // 20, 40 and what is left of the 100 ms, give or take a late wake-up
}

// However the last try ends at the deadline (refused again, or not back from
// the service in time), the trace says the wait ran into it, naming the cause.
TEST(BackoffTest, AWaitThatReachesTheDeadlineIsTracedAsAFailureWithItsCause)
{
    const std::string refusedAtTheEnd = traceOf([] {
        const Deadline deadline(milliseconds(30));
        Backoff backoff("Reader 00 00", deadline);
        while (backoff.pause(holder)) {
        }
    });
    const std::string lastTryTooLate = traceOf([] {
        const Deadline deadline(milliseconds(30));
        Backoff backoff("Reader 00 00", deadline);
        ASSERT_TRUE(backoff.pause(holder));
        std::this_thread::sleep_until(deadline.end()); // the next try does not come back in time
    });

    const std::string atTheDeadline =
        std::string("plovrin-credman: failure: Reader 00 00: still ") + holder + " at the deadline, after ";
    EXPECT_NE(refusedAtTheEnd.find(atTheDeadline), std::string::npos) << refusedAtTheEnd;
    EXPECT_NE(lastTryTooLate.find(atTheDeadline + "1 pauses"), std::string::npos) << lastTryTooLate;
}

TEST(BackoffTest, AWaitThatEndsBeforeTheDeadlineSaysHowLongAndWhy)
{
    const std::string trace = traceOf([] {
        Backoff backoff("Reader 00 00", Deadline(milliseconds(10'000)));
        ASSERT_TRUE(backoff.pause(holder));
        ASSERT_TRUE(backoff.pause(holder));
    });

    EXPECT_EQ(trace.find("failure:"), std::string::npos) << trace;
    EXPECT_NE(trace.find(std::string("plovrin-credman: Reader 00 00: waited 2 times, ")), std::string::npos) << trace;
    EXPECT_NE(trace.find(std::string(" ms in all, while ") + holder + "\n"), std::string::npos) << trace;
}

TEST(BackoffTest, NoTryNoTrace)
{
    EXPECT_EQ(traceOf([] { Backoff unused("Reader 00 00", Deadline(milliseconds(10'000))); }), "");
}

} // namespace
