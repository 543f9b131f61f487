#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

// Every signal that ends a process left to its default action and that a
// program can catch, as the system shows it: a child process raises each
// signal number at itself and is seen ending by it, or not. (SIGKILL and the
// signals the C library keeps for itself cannot be caught.) Found once.
const std::vector<int>& signalsThatEndAProcess();

// What the PIN reader takes over while echo is off: the signals above, the
// stop typed at the terminal and the continuation.
std::set<int> signalsThePinReaderGuards();

// A name for a test: "INT", "RTMIN_3".
std::string signalName(int signal);

// The signals a process holds back ("SigBlk") or has pending ("ShdPnd", sent to
// the process as a whole), as /proc/PID/status lists them; empty when the
// process is gone.
std::set<int> signalsOfProcess(pid_t process, const std::string& field);

// Puts every signal that can be caught back to its default action and lets
// every signal through, so that what a test sees does not depend on how it
// was started (a program started in the background, for one, ignores SIGINT).
void leaveEverySignalToItsDefault();

// Leaves every signal that can be caught to its default action while it
// lives, and puts back the actions it found.
class DefaultSignalActions {
public:
    DefaultSignalActions();
    ~DefaultSignalActions();

    DefaultSignalActions(const DefaultSignalActions&) = delete;
    DefaultSignalActions& operator=(const DefaultSignalActions&) = delete;

    // Of the signals left to their default action, those that have another
    // action now.
    std::set<int> takenOver() const;

private:
    std::vector<std::pair<int, struct sigaction>> previous_;
};
