#include "ui/echo_off_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "ui/signal_default_action.h"

namespace {

// A signal handler can reach no state but a static one. This is all the
// handlers need: the terminal, the attributes to put back, the attributes the
// guard set, and the prompt. It is written while the guarded signals are held
// back (by the guard, or by the kernel while a handler runs, since each
// handler holds back every guarded signal).
struct HandlerState {
    int terminal = -1;
    termios attributes{}; // as the terminal was when the guard was made, with echo on
    termios echoOff{};    // as the guard last set them, read back from the terminal
    int promptDescriptor = -1; // -1: no prompt to show or end
    const char* promptText = nullptr;
    std::size_t promptLength = 0;
};

HandlerState handlerState;

// Everything the handlers call is async-signal-safe: tcgetattr, tcsetattr,
// tcgetpgrp, getpgrp, cfgetispeed, cfgetospeed, write, sigaction,
// pthread_sigmask, raise.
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

// Echo off on the terminal, and the attributes that leaves noted: a handler
// tells by them whether anyone has set the terminal since.
void switchEchoOff() noexcept
{
    setEcho(handlerState.terminal, false);
    tcgetattr(handlerState.terminal, &handlerState.echoOff);
}

bool sameAttributes(const termios& one, const termios& other) noexcept
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag &&
           one.c_lflag == other.c_lflag && one.c_line == other.c_line &&
           std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc)) &&
           cfgetispeed(&one) == cfgetispeed(&other) && cfgetospeed(&one) == cfgetospeed(&other);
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

// Holds `signals` back while it lives; held-back signals arrive when it ends.
class SignalsHeldBack {
public:
    explicit SignalsHeldBack(const sigset_t& signals) noexcept { pthread_sigmask(SIG_BLOCK, &signals, &previousMask_); }

    ~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }

    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previousMask_{};
};

// Whether the program's process group has the terminal in the foreground. (A
// terminal that is not the session's has no foreground group and is the
// program's.)
bool programHasTerminal() noexcept
{
    const pid_t foreground = tcgetpgrp(handlerState.terminal);
    return foreground < 0 || foreground == getpgrp();
}

// Puts back the attributes the terminal had when the guard was made, with echo
// on, for whoever has the terminal next.
//
// SIGTTOU is held back meanwhile, which lets a process group in the background
// change the terminal instead of being stopped for it: a job-control shell may
// take the terminal back before this handler runs, as soon as another process
// of the job has stopped (a wrapper script run in the same job, say), or while
// it runs. When the shell has the terminal already, the attributes go back
// only if the terminal is still as the guard set it: a shell that sets its own
// (bash, zsh) keeps them, and one that leaves the terminal as the job left it
// (dash) gets it echoing.
//
// With the terminal still the program's, and `endPromptLine`, the prompt's
// line is ended first, so that the shell's prompt starts on a line of its own;
// keys typed but not yet echoed come after the line's end. In the background
// the screen is the shell's, and nothing is written.
void giveTerminalBack(bool endPromptLine) noexcept
{
    const SignalsHeldBack terminalStops(setOf(SIGTTOU));
    if (programHasTerminal()) {
        if (endPromptLine && handlerState.promptDescriptor >= 0)
            writeAll(handlerState.promptDescriptor, "\n", 1);
        tcsetattr(handlerState.terminal, TCSANOW, &handlerState.attributes);
        return;
    }
    termios current{};
    if (tcgetattr(handlerState.terminal, &current) == 0 && sameAttributes(current, handlerState.echoOff))
        tcsetattr(handlerState.terminal, TCSANOW, &handlerState.attributes);
}

// Going on in the foreground after a stop. Echo found on: the shell had the
// terminal and has written its own lines since the prompt. Echo goes off
// (whatever else the shell set) and the prompt comes again. Found off, nothing
// happened to the terminal and the prompt is still the last thing shown; so
// when both the stop's handler and the continuation's come here, the prompt is
// shown once. In the background the terminal stays the shell's: reading the
// PIN there stops the program (SIGTTIN) until `fg` continues it.
void takeTerminalBack() noexcept
{
    const SignalsHeldBack terminalStops(setOf(SIGTTOU));
    termios attributes{};
    if (!programHasTerminal() || tcgetattr(handlerState.terminal, &attributes) != 0 ||
        (attributes.c_lflag & ECHO) == 0)
        return;
    switchEchoOff();
    if (handlerState.promptDescriptor >= 0)
        writeAll(handlerState.promptDescriptor, handlerState.promptText, handlerState.promptLength);
}

void restoreTerminalAndEnd(int signal)
{
    const int savedErrno = errno;
    giveTerminalBack(true);

    // The handler was installed with SA_RESETHAND over the default action, so
    // the kernel has already put that action back. Raised again, the signal
    // waits until it alone is let through, and then ends the program as it
    // would have ended without the guard. Every other guarded signal stays
    // held back: one that came while this handler ran cannot end the program
    // first, whatever its number (the system delivers the lowest first, and
    // leaves the order of a raised and a sent signal open).
    raise(signal);
    const sigset_t ending = setOf(signal);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    errno = savedErrno;
}

void restoreTerminalAndStop(int signal)
{
    const int savedErrno = errno;
    giveTerminalBack(false);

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
    takeTerminalBack();
    errno = savedErrno;
}

// Continued in the background (`bg`), the program leaves the terminal to the
// shell; reading the PIN there stops it (SIGTTIN) until `fg` continues it.
void takeTerminalBackWhenContinued(int)
{
    const int savedErrno = errno;
    takeTerminalBack();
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

} // namespace

EchoOffGuard::EchoOffGuard(int terminal, PromptOnScreen prompt) noexcept
{
    sigemptyset(&takenOver_);
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    terminal_ = terminal;
    attributes.c_lflag |= ECHO;

    // Held back meanwhile, so that no guarded signal comes between the change
    // of the terminal's echo and the change of the signals' actions.
    const sigset_t guarded = signalsToGuard();
    const SignalsHeldBack heldBack(guarded);
    const bool promptOnTerminal = prompt.descriptor >= 0 && isatty(prompt.descriptor) == 1;
    handlerState = {terminal, attributes, {}, promptOnTerminal ? prompt.descriptor : -1, prompt.text.data(),
                    prompt.text.size()};
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const Handler handler = handlerFor(signal);
        struct sigaction previous {};
        if (handler == nullptr || sigaction(signal, nullptr, &previous) != 0 || !isDefaultAction(previous))
            continue;
        struct sigaction action {};
        action.sa_handler = handler;
        // A handler runs with every guarded signal held back, so that no other
        // comes between its change of the terminal and its end, and the
        // program ends by the first signal that ends it. After a stop
        // the interrupted read goes on: the PIN is still being typed.
        action.sa_mask = guarded;
        action.sa_flags = defaultActionOf(signal) == SignalDefaultAction::EndsProgram ? SA_RESETHAND : SA_RESTART;
        // SIGKILL, SIGSTOP and the signals the C library keeps for itself refuse.
        if (sigaction(signal, &action, nullptr) == 0)
            sigaddset(&takenOver_, signal);
    }
    switchEchoOff();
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
