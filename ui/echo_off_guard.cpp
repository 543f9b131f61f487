#include "ui/echo_off_guard.h"

#include <cerrno>
#include <cstddef>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "ui/signal_default_action.h"

namespace {

// A signal handler can reach no state but a static one. This is all the
// handlers need: the terminal, the attributes to put back and the prompt. It
// is written while the guarded signals are held back, before the handlers are
// installed, and only read by them.
struct HandlerState {
    int terminal = -1;
    termios attributes{};
    int promptDescriptor = -1; // -1: no prompt to show or end
    const char* promptText = nullptr;
    std::size_t promptLength = 0;
};

HandlerState handlerState;

// Everything the handlers call is async-signal-safe: tcgetattr, tcsetattr,
// tcgetpgrp, getpgrp, write, sigaction, pthread_sigmask, raise.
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

void writeAll(int descriptor, const char* text, std::size_t length) noexcept
{
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

sigset_t setOf(int signal) noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

// The prompt's line ended, so that the shell's prompt starts on a line of its
// own, and then the terminal as it was, with echo on: keys typed but not yet
// echoed come after the line's end.
void endPromptLineAndRestoreTerminal() noexcept
{
    if (handlerState.promptDescriptor >= 0)
        writeAll(handlerState.promptDescriptor, "\n", 1);
    tcsetattr(handlerState.terminal, TCSANOW, &handlerState.attributes);
}

void restoreTerminal() noexcept { tcsetattr(handlerState.terminal, TCSANOW, &handlerState.attributes); }

// Echo found on after a stop: the shell had the terminal and has written its
// own lines since the prompt. Echo goes off and the prompt comes again. Found
// off, nothing happened to the terminal and the prompt is still the last thing
// shown; so when both the stop's handler and the continuation's come here,
// the prompt is shown once.
void takeTerminalBack() noexcept
{
    termios attributes{};
    if (tcgetattr(handlerState.terminal, &attributes) != 0 || (attributes.c_lflag & ECHO) == 0)
        return;
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(handlerState.terminal, TCSANOW, &attributes);
    if (handlerState.promptDescriptor >= 0)
        writeAll(handlerState.promptDescriptor, handlerState.promptText, handlerState.promptLength);
}

// Changes the terminal from a signal handler, unless the program's process
// group has lost it: a job-control shell that has taken the terminal back
// after a stop keeps its own settings and its own screen. (A terminal that is
// not the session's has no foreground group and is the program's.) SIGTTOU is
// held back meanwhile: should the shell take the terminal between the check
// and the change, the change goes through instead of stopping the program here.
void changeOwnTerminal(void (*change)() noexcept) noexcept
{
    const pid_t foreground = tcgetpgrp(handlerState.terminal);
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
    // the kernel has already put that action back. The signal raised again
    // waits, held back, until this handler returns, and then ends the program
    // as the signal would have ended it without the guard.
    const int savedErrno = errno;
    changeOwnTerminal(endPromptLineAndRestoreTerminal);
    raise(signal);
    errno = savedErrno;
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

    // Continued. Another stop waits until this handler is back in place. The
    // continuation's own handler, held back until this one returns, finds the
    // terminal taken back already, unless the program went on in the
    // background.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sigaction(signal, &ours, nullptr);
    changeOwnTerminal(takeTerminalBack);
    errno = savedErrno;
}

// Continued in the background (`bg`), the program leaves the terminal to the
// shell; reading the PIN there stops it (SIGTTIN) until `fg` continues it.
void takeTerminalBackWhenContinued(int)
{
    const int savedErrno = errno;
    changeOwnTerminal(takeTerminalBack);
    errno = savedErrno;
}

using Handler = void (*)(int);

// The one place that says which signals the guard takes over, and how: all
// that end the program, the stop typed at the terminal, and the continuation.
// (The other stops come from reading or writing in the background, where the
// terminal is the shell's.)
Handler handlerFor(int signal) noexcept
{
    switch (defaultActionOf(signal)) {
    case SignalDefaultAction::EndsProgram:
        return restoreTerminalAndEnd;
    case SignalDefaultAction::Stops:
        return signal == SIGTSTP ? restoreTerminalAndStop : nullptr;
    case SignalDefaultAction::Continues:
        return takeTerminalBackWhenContinued;
    case SignalDefaultAction::Ignored:
        return nullptr;
    }
    return nullptr;
}

sigset_t signalsToGuard() noexcept
{
    sigset_t guarded;
    sigemptyset(&guarded);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (handlerFor(signal) != nullptr)
            sigaddset(&guarded, signal);
    }
    return guarded;
}

bool isDefaultAction(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Holds `signals` back while it lives, so that none comes between a change of
// the terminal's echo and the change of the signals' actions that goes with
// it; held-back signals arrive when it ends.
class SignalsHeldBack {
public:
    explicit SignalsHeldBack(const sigset_t& signals) noexcept { pthread_sigmask(SIG_BLOCK, &signals, &previousMask_); }

    ~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }

    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previousMask_{};
};

} // namespace

EchoOffGuard::EchoOffGuard(int terminal, PromptOnScreen prompt) noexcept
{
    sigemptyset(&takenOver_);
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    terminal_ = terminal;
    attributes.c_lflag |= ECHO;

    const sigset_t guarded = signalsToGuard();
    const SignalsHeldBack heldBack(guarded);
    const bool promptOnTerminal = prompt.descriptor >= 0 && isatty(prompt.descriptor) == 1;
    handlerState = {terminal, attributes, promptOnTerminal ? prompt.descriptor : -1, prompt.text.data(),
                    prompt.text.size()};
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const Handler handler = handlerFor(signal);
        struct sigaction previous {};
        if (handler == nullptr || sigaction(signal, nullptr, &previous) != 0 || !isDefaultAction(previous))
            continue;
        struct sigaction action {};
        action.sa_handler = handler;
        // A handler runs with every guarded signal held back, so that no other
        // comes between its change of the terminal and its end. After a stop
        // the interrupted read goes on: the PIN is still being typed.
        action.sa_mask = guarded;
        action.sa_flags = defaultActionOf(signal) == SignalDefaultAction::EndsProgram ? SA_RESETHAND : SA_RESTART;
        // SIGKILL, SIGSTOP and the signals the C library keeps for itself refuse.
        if (sigaction(signal, &action, nullptr) == 0)
            sigaddset(&takenOver_, signal);
    }
    setEcho(terminal_, false);
}

EchoOffGuard::~EchoOffGuard()
{
    if (terminal_ < 0)
        return;
    const SignalsHeldBack heldBack(takenOver_);
    setEcho(terminal_, true);
    // Only signals left to their default action were taken over.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (sigismember(&takenOver_, signal) == 1)
            sigaction(signal, &defaultAction, nullptr);
    }
}
