#include "ui/interrupt_echo_guard.h"

#include <termios.h>

namespace {

constexpr std::array<int, 4> terminatingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal handler can reach no state but a static one. This is all it needs:
// the terminal and the attributes to put back. It is written before the
// handler is installed and only read by the handler.
struct TerminalToRestore {
    int descriptor = -1;
    termios attributes{};
};

TerminalToRestore terminalToRestore;

void restoreTerminalAndEnd(int signal)
{
    // Both calls are async-signal-safe. The handler was installed with
    // SA_RESETHAND over the default action, so the kernel has already put
    // that action back; the signal raised again meets it as soon as this
    // handler returns and ends the program as an interrupted program ends.
    tcsetattr(terminalToRestore.descriptor, TCSANOW, &terminalToRestore.attributes);
    raise(signal);
}

bool isDefaultAction(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

} // namespace

InterruptEchoGuard::InterruptEchoGuard(int terminal) noexcept
{
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    attributes.c_lflag |= ECHO;
    terminalToRestore = {terminal, attributes};

    struct sigaction restore {};
    restore.sa_handler = restoreTerminalAndEnd;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);

    for (const int signal : terminatingSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || !isDefaultAction(previous))
            continue;
        if (sigaction(signal, &restore, nullptr) == 0)
            takenOver_[takenOverCount_++] = {signal, previous};
    }
}

InterruptEchoGuard::~InterruptEchoGuard()
{
    for (std::size_t i = 0; i < takenOverCount_; ++i)
        sigaction(takenOver_[i].signal, &takenOver_[i].previous, nullptr);
}
