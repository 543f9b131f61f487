#pragma once

#include <array>

#include <signal.h>

// The signals that end a program at a terminal, and whose default action the
// PIN reader takes over while echo is off.
inline constexpr std::array<int, 4> terminatingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Leaves the signals to their default action while it lives, so that the
// tests do not depend on how they were started (a program started in the
// background, for one, ignores SIGINT).
class DefaultSignalActions {
public:
    DefaultSignalActions();
    ~DefaultSignalActions();

    DefaultSignalActions(const DefaultSignalActions&) = delete;
    DefaultSignalActions& operator=(const DefaultSignalActions&) = delete;

    // Whether any of the signals has an action other than the default now.
    static bool anyTakenOver();

private:
    std::array<struct sigaction, terminatingSignals.size()> previous_{};
};
