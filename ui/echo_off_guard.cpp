#include "ui/echo_off_guard.h"

#include <cerrno>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A signal handler can reach no state but a static one. This is all the
// handlers need: the terminal and the attributes to put back. It is written
// before the handlers are installed and only read by them.
struct TerminalToRestore {
    int descriptor = -1;
    termios attributes{};
};

TerminalToRestore terminalToRestore;

// The handlers use this too: tcgetattr and tcsetattr are async-signal-safe,
// as is everything else they call.
void setEcho(int terminal, bool echo) noexcept
{
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    if (echo)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(terminal, TCSANOW, &attributes);
}

sigset_t setOf(int signal) noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

void restoreTerminal() noexcept
{
    tcsetattr(terminalToRestore.descriptor, TCSANOW, &terminalToRestore.attributes);
}

void hideEcho() noexcept { setEcho(terminalToRestore.descriptor, false); }

// Changes the terminal from a signal handler, unless the program's process
// group has lost it: a job-control shell that has taken the terminal back
// after a stop keeps its own settings. (A terminal that is not the session's
// has no foreground group and is the program's.) SIGTTOU is held back
// meanwhile: should the shell take the terminal between the check and the
// change, the change goes through instead of stopping the program here.
void changeOwnTerminal(void (*change)() noexcept) noexcept
{
    const pid_t foreground = tcgetpgrp(terminalToRestore.descriptor);
    if (foreground >= 0 && foreground != getpgrp())
        return;
    const sigset_t terminalStop = setOf(SIGTTOU);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &terminalStop, &previousMask);
    change();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void restoreTerminalAndEnd(int signal)
{
    // The handler was installed with SA_RESETHAND over the default action, so
    // the kernel has already put that action back; the signal raised again
    // meets it as soon as this handler returns and ends the program as an
    // interrupted program ends.
    changeOwnTerminal(restoreTerminal);
    raise(signal);
}

void restoreTerminalAndStop(int signal)
{
    const int savedErrno = errno;
    changeOwnTerminal(restoreTerminal);

    // Stop here as the default action stops: with that action back and the
    // signal let through, raising it stops the program at once. (In an
    // orphaned process group the kernel discards it, as it would have.)
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    struct sigaction ours {};
    sigaction(signal, &defaultAction, &ours);
    const sigset_t stop = setOf(signal);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    raise(signal);

    // Continued. Another stop waits until this handler is back in place.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sigaction(signal, &ours, nullptr);
    // The SIGCONT handler has done this already, unless SIGCONT had another.
    changeOwnTerminal(hideEcho);
    errno = savedErrno;
}

// Continued in the background (`bg`), the program leaves the terminal to the
// shell; reading the PIN there stops it (SIGTTIN) until `fg` continues it.
void hideEchoAgain(int)
{
    const int savedErrno = errno;
    changeOwnTerminal(hideEcho);
    errno = savedErrno;
}

bool isDefaultAction(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

struct GuardedSignal {
    int signal;
    void (*handler)(int);
    bool endsProgram;
};

// The signals that end the program at a terminal, the stop typed there, and
// the continuation.
constexpr std::array<GuardedSignal, 6> guardedSignals{{
    {SIGINT, restoreTerminalAndEnd, true},
    {SIGTERM, restoreTerminalAndEnd, true},
    {SIGHUP, restoreTerminalAndEnd, true},
    {SIGQUIT, restoreTerminalAndEnd, true},
    {SIGTSTP, restoreTerminalAndStop, false},
    {SIGCONT, hideEchoAgain, false},
}};

// Holds the guarded signals back while it lives, so that none comes between a
// change of the terminal's echo and the change of the signals' actions that
// goes with it; held-back signals arrive when it ends.
class GuardedSignalsHeldBack {
public:
    GuardedSignalsHeldBack() noexcept
    {
        sigset_t guarded;
        sigemptyset(&guarded);
        for (const GuardedSignal& guardedSignal : guardedSignals)
            sigaddset(&guarded, guardedSignal.signal);
        pthread_sigmask(SIG_BLOCK, &guarded, &previousMask_);
    }

    ~GuardedSignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }

    GuardedSignalsHeldBack(const GuardedSignalsHeldBack&) = delete;
    GuardedSignalsHeldBack& operator=(const GuardedSignalsHeldBack&) = delete;

private:
    sigset_t previousMask_{};
};

} // namespace

EchoOffGuard::EchoOffGuard(int terminal) noexcept
{
    static_assert(guardedSignals.size() == guardedSignalCount);
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    terminal_ = terminal;
    attributes.c_lflag |= ECHO;
    terminalToRestore = {terminal, attributes};

    const GuardedSignalsHeldBack heldBack;
    for (const GuardedSignal& guarded : guardedSignals) {
        struct sigaction previous {};
        if (sigaction(guarded.signal, nullptr, &previous) != 0 || !isDefaultAction(previous))
            continue;
        struct sigaction action {};
        action.sa_handler = guarded.handler;
        // After a stop the interrupted read goes on: the PIN is still being typed.
        action.sa_flags = guarded.endsProgram ? SA_RESETHAND : SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(guarded.signal, &action, nullptr) == 0)
            takenOver_[takenOverCount_++] = {guarded.signal, previous};
    }
    setEcho(terminal_, false);
}

EchoOffGuard::~EchoOffGuard()
{
    if (terminal_ < 0)
        return;
    const GuardedSignalsHeldBack heldBack;
    setEcho(terminal_, true);
    for (std::size_t i = 0; i < takenOverCount_; ++i)
        sigaction(takenOver_[i].signal, &takenOver_[i].previous, nullptr);
}
