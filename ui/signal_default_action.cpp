#include "ui/signal_default_action.h"

#include <array>

#include <signal.h>

namespace {

struct SignalThatGoesOn {
    int signal;
    SignalDefaultAction action;
};

// The signals whose default action leaves the process alive. Every other
// signal ends it, the real-time ones too, so a signal number the list misses
// is counted among those that end the program, which is what the system does
// with the numbers it adds.
constexpr std::array<SignalThatGoesOn, 8> signalsThatGoOn{{
    {SIGCHLD, SignalDefaultAction::Ignored},
    {SIGURG, SignalDefaultAction::Ignored},
    {SIGWINCH, SignalDefaultAction::Ignored},
    {SIGCONT, SignalDefaultAction::Continues},
    {SIGSTOP, SignalDefaultAction::Stops},
    {SIGTSTP, SignalDefaultAction::Stops},
    {SIGTTIN, SignalDefaultAction::Stops},
    {SIGTTOU, SignalDefaultAction::Stops},
}};

} // namespace

SignalDefaultAction defaultActionOf(int signal) noexcept
{
    for (const SignalThatGoesOn& goesOn : signalsThatGoOn) {
        if (goesOn.signal == signal)
            return goesOn.action;
    }
    return SignalDefaultAction::EndsProgram;
}
