/*
 * Checks when the scope guards run their actions, and what becomes of an exception thrown by an
 * action. Counters captured by reference record the runs, each read after its guard's scope has
 * closed. Where actions throw, a capture object swaps the buffer of std::cerr, so the written
 * lines can be compared as text. The guards write to std::cerr from their destructors, so the
 * capture has to be built before them and outlive them.
 */
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/scope_guard.h"

namespace {

// Captures what is written to std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture()
        : previous_(std::cerr.rdbuf(captured_.rdbuf()))
    {
    }
    // Puts the old buffer back before captured_ is destroyed; otherwise std::cerr would go on
    // writing into a dead buffer.
    ~CerrCapture() { std::cerr.rdbuf(previous_); }
    std::string text() const { return captured_.str(); }

private:
    // Must stay declared before previous_: members are built in this order, and initializing
    // previous_ already hands this stream's buffer to std::cerr.
    std::ostringstream captured_;
    std::streambuf* previous_;
};

TEST(ScopeGuardTest, ExitActionRunsOnReturnAndOnException)
{
    int runs = 0;
    {
        ScopeExitAction count([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(
        {
            ScopeExitAction count([&runs] { ++runs; });
            throw std::runtime_error("failure");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);
}

TEST(ScopeGuardTest, FailureActionRunsOnlyWhenLeftByAnException)
{
    int runs = 0;
    {
        ScopeFailureAction count([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
    EXPECT_THROW(
        {
            ScopeFailureAction count([&runs] { ++runs; });
            throw std::runtime_error("failure");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuardTest, FailureActionCreatedDuringUnwindingRunsOnlyForANewException)
{
    // A guard built in a destructor that runs during unwinding sees one
    // uncaught exception already; leaving normally must not trigger it.
    int runs = 0;
    struct Unwinder {
        int& runs;
        ~Unwinder()
        {
            ScopeFailureAction count([this] { ++runs; });
        }
    };
    try {
        Unwinder unwinder{runs};
        throw std::runtime_error("failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 0);
}

TEST(ScopeGuardTest, AThrowingCleanupWritesOneLineAndLetsTheFirstExceptionArrive)
{
    struct Cleanup {
        const char* kind;
        void (*action)();
        std::string line;
    };
    const Cleanup cleanups[] = {
        {"std::exception", [] { throw std::logic_error("fido_dev_close failed"); }, "fido_dev_close failed\n"},
        {"anything else", [] { throw 7; }, "An error occured in scope guard\n"},
    };
    for (const Cleanup& cleanup : cleanups) {
        SCOPED_TRACE(cleanup.kind);
        CerrCapture cerr;
        try {
            ScopeExitAction close(cleanup.action);
            ScopeFailureAction release(cleanup.action);
            throw std::runtime_error("the first failure");
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the first failure");
        }
        // Both guards run during the same unwinding and each action throws, so the line appears
        // twice.
        EXPECT_EQ(cerr.text(), cleanup.line + cleanup.line);
    }
}

TEST(ScopeGuardTest, AThrowingCleanupDoesNotTurnSuccessIntoFailure)
{
    CerrCapture cerr;
    auto succeed = [] {
        ScopeExitAction close([] { throw std::runtime_error("close failed"); });
        return 42;
    };
    // The guard throws after the return value is set, and 42 must still arrive.
    EXPECT_EQ(succeed(), 42);
    EXPECT_EQ(cerr.text(), "close failed\n");
}

} // namespace
