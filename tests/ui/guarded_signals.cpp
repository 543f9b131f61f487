#include "guarded_signals.h"

#include <algorithm>

DefaultSignalActions::DefaultSignalActions()
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (std::size_t i = 0; i < guardedSignals.size(); ++i)
        sigaction(guardedSignals[i], &defaultAction, &previous_[i]);
}

DefaultSignalActions::~DefaultSignalActions()
{
    for (std::size_t i = 0; i < guardedSignals.size(); ++i)
        sigaction(guardedSignals[i], &previous_[i], nullptr);
}

std::size_t DefaultSignalActions::takenOverCount()
{
    return static_cast<std::size_t>(std::count_if(guardedSignals.begin(), guardedSignals.end(), [](int signal) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    }));
}
