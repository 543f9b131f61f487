#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

// A child process that reads its standard input as the program does: made
// ready by protectPinMemory, in a process group of its own, with every signal
// at its default action (but `ignored`). It runs `read`, writes what that
// returns back to the test and exits with 0. The destructor ends it if the
// test has not waited for it.
class ReaderProcess {
public:
    // Where the child is placed, as a shell places the processes it starts.
    enum class Place {
        OwnGroup,         // a process group of its own in its parent's session
        ForegroundGroup,  // that, in the foreground of its input, the terminal of that session
        SessionLeader,    // a session of its own, whose terminal its input becomes (a shell's place)
    };

    struct Setup {
        int input = -1;              // becomes the child's standard input
        int output = -1;             // becomes its standard output, when given
        std::optional<int> ignored;  // a signal the child is started with ignored
        Place place = Place::OwnGroup;
    };

    ReaderProcess(Setup setup, std::function<std::string()> read);
    ~ReaderProcess();

    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The child's wait status, once it has ended.
    int waitForEnd();

    // Waits at most 10 seconds for the child to stop.
    bool waitForStop();

    // Waits at most 10 seconds for the stopped child to go on.
    bool waitForContinuation();

    // Waits at most 10 seconds for the child to sleep in a system call (a
    // read, say, while the user types), as /proc/PID/stat shows it to anyone.
    // (/proc/PID/syscall would name the call, but only to root: the child's
    // protection against core dumps keeps other users' tracers out.)
    bool waitUntilSleeping() const;

    // What `read` returned; empty when the child never got that far.
    std::string report() const;

private:
    template <class Change>
    bool waitForChange(int options, Change changed);

    pid_t pid_ = -1;
    int report_ = -1;
    bool ended_ = false;
};

bool exitedNormally(int status);
