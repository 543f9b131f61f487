/*
 * Finds out by experiment which signals end a process, and reports which signals have been given
 * another action. The first result, with two job control signals added, is the set a test can
 * compare with takenOver(). That comparison rests on DefaultSignalActions having set the defaults
 * beforehand: an action that differs later was installed during its lifetime.
 */
#include "guarded_signals.h"

#include <fstream>

#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct sigaction defaultAction()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

bool isDefault(int signal)
{
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    // The flag is tested first because with SA_SIGINFO the handler is stored in sa_sigaction, not
    // in sa_handler.
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// Raises `signal` in a child with the default action. A child that cannot
// set that action (the signal cannot be caught) exits with 2, one that lives
// on with 0; one that stops is ended.
bool endsAProcessByDefault(int signal)
{
    const pid_t child = fork();
    if (child == 0) {
        // No core file from the signals that dump one.
        const rlimit noCoreFile{0, 0};
        setrlimit(RLIMIT_CORE, &noCoreFile);
        // The size limit does not hold for core dumps piped to a program; this stops those too.
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        const struct sigaction action = defaultAction();
        if (sigaction(signal, &action, nullptr) != 0)
            _exit(2);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        // The child inherits the signal mask. A blocked signal would stay pending, and the child
        // would exit with 0 as if it had survived.
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
        _exit(0);
    }
    int status = 0;
    // Without WUNTRACED this would wait forever for a child that the signal has stopped.
    waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

} // namespace

const std::vector<int>& signalsThatEndAProcess()
{
    // Probing forks once per signal, so the result is kept for later calls.
    static const std::vector<int> signals = [] {
        std::vector<int> found;
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            if (endsAProcessByDefault(signal))
                found.push_back(signal);
        }
        return found;
    }();
    return signals;
}

std::set<int> signalsThePinReaderGuards()
{
    std::set<int> guarded(signalsThatEndAProcess().begin(), signalsThatEndAProcess().end());
    // By default one stops a process and the other continues it, so the probe finds neither.
    guarded.insert({SIGTSTP, SIGCONT});
    return guarded;
}

std::string signalName(int signal)
{
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return "RTMIN_" + std::to_string(signal - SIGRTMIN);
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? abbreviation : "SIGNAL_" + std::to_string(signal);
}

std::set<int> signalsOfProcess(pid_t process, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::set<int> signals;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) != 0)
            continue;
        // The mask is hexadecimal, with signal 1 in the lowest bit: 4002 has bits 1 and 14 set and
        // gives signals 2 and 15.
        const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
        for (int signal = 1; signal <= 64; ++signal) {
            if ((mask >> (signal - 1) & 1) != 0)
                signals.insert(signal);
        }
    }
    return signals;
}

void leaveEverySignalToItsDefault()
{
    const struct sigaction action = defaultAction();
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
        sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

DefaultSignalActions::DefaultSignalActions()
{
    const struct sigaction action = defaultAction();
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction previous {};
        // SIGKILL and SIGSTOP refuse a new action and are not recorded, so they are neither
        // restored nor reported by takenOver().
        if (sigaction(signal, &action, &previous) == 0)
            previous_.emplace_back(signal, previous);
    }
}

DefaultSignalActions::~DefaultSignalActions()
{
    for (const auto& [signal, previous] : previous_)
        sigaction(signal, &previous, nullptr);
}

std::set<int> DefaultSignalActions::takenOver() const
{
    std::set<int> signals;
    for (const auto& entry : previous_) {
        if (!isDefault(entry.first))
            signals.insert(entry.first);
    }
    return signals;
}
