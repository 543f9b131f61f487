#pragma once

#include <array>
#include <cstddef>

#include <signal.h>

// While a guard lives, a signal that would end the program (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) first puts back the attributes that the terminal on
// `terminal` had when the guard was made, with echo on, and then ends the
// program as it would have without the guard. So an interrupted PIN prompt
// leaves the terminal echoing.
//
// Only signals left to their default action are taken over: an ignored signal
// ends nothing, and a handler installed by someone else stays in charge. The
// destructor gives the signals back. On a descriptor that is not a terminal
// the guard does nothing. One guard at a time.
class InterruptEchoGuard {
public:
    explicit InterruptEchoGuard(int terminal) noexcept;
    ~InterruptEchoGuard();

    InterruptEchoGuard(const InterruptEchoGuard&) = delete;
    InterruptEchoGuard& operator=(const InterruptEchoGuard&) = delete;

private:
    struct TakenOverSignal {
        int signal = 0;
        struct sigaction previous {};
    };

    std::array<TakenOverSignal, 4> takenOver_{};
    std::size_t takenOverCount_ = 0;
};
