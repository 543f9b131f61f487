#pragma once

#include <array>
#include <cstddef>

#include <signal.h>

// The signals that end a program at a terminal: while echo is off, the PIN
// reader puts the terminal back before the program ends.
inline constexpr std::array<int, 4> terminatingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Every signal whose default action the PIN reader takes over while echo is
// off: those above, the stop typed at the terminal and the continuation.
inline constexpr std::array<int, 6> guardedSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Leaves the guarded signals to their default action while it lives, so that
// the tests do not depend on how they were started (a program started in the
// background, for one, ignores SIGINT).
class DefaultSignalActions {
public:
    DefaultSignalActions();
    ~DefaultSignalActions();

    DefaultSignalActions(const DefaultSignalActions&) = delete;
    DefaultSignalActions& operator=(const DefaultSignalActions&) = delete;

    // How many of the guarded signals have an action other than the default now.
    static std::size_t takenOverCount();

private:
    std::array<struct sigaction, guardedSignals.size()> previous_{};
};
