/*
 * Sets the listed signals to SIG_DFL while an object lives and restores the saved actions by index
 * afterwards.
 */
#include "terminating_signals.h"

#include <algorithm>
#include <cstddef>

DefaultSignalActions::DefaultSignalActions()
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (std::size_t i = 0; i < terminatingSignals.size(); ++i)
        sigaction(terminatingSignals[i], &defaultAction, &previous_[i]);
}

DefaultSignalActions::~DefaultSignalActions()
{
    for (std::size_t i = 0; i < terminatingSignals.size(); ++i)
        sigaction(terminatingSignals[i], &previous_[i], nullptr);
}

bool DefaultSignalActions::anyTakenOver()
{
    return std::any_of(terminatingSignals.begin(), terminatingSignals.end(), [](int signal) {
        struct sigaction current {};
        // Without a new action, sigaction only queries.
        sigaction(signal, nullptr, &current);
        // SA_SIGINFO means the handler is in sa_sigaction instead. An ignored signal counts as
        // taken over too.
        return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    });
}
