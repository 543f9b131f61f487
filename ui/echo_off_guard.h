#pragma once

#include <array>
#include <cstddef>

#include <signal.h>

// While a guard lives, the terminal open on `terminal` does not echo what is
// typed; whenever the program is not there to read, it echoes again:
// - the constructor switches echo off, the destructor switches it on, also
//   when it was off before the guard;
// - a signal that would end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
//   first puts back the attributes that the terminal had when the guard was
//   made, with echo on, and then ends the program as it would have without the
//   guard;
// - a stop typed at the terminal (SIGTSTP, Ctrl-Z) puts those attributes back
//   as well and stops the program as it would have without the guard. When
//   the program goes on (SIGCONT, after any kind of stop), echo is off again,
//   whatever the shell did to the terminal meanwhile.
// So an interrupted or suspended PIN prompt leaves the terminal echoing, and a
// resumed one does not show the PIN.
//
// Only signals left to their default action are taken over: an ignored signal
// ends nothing, and a handler installed by someone else stays in charge. The
// destructor gives the signals back. On a descriptor that is not a terminal the
// guard does nothing. One guard at a time: the signal handlers reach the
// terminal through a static.
class EchoOffGuard {
public:
    explicit EchoOffGuard(int terminal) noexcept;
    ~EchoOffGuard();

    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

private:
    struct TakenOverSignal {
        int signal = 0;
        struct sigaction previous {};
    };

    static constexpr std::size_t guardedSignalCount = 6;

    int terminal_ = -1; // -1 when the descriptor is no terminal: nothing to do
    std::array<TakenOverSignal, guardedSignalCount> takenOver_{};
    std::size_t takenOverCount_ = 0;
};
