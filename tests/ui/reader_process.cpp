/*
 * Forks a child that runs a function on a chosen input and passes its string back through a pipe,
 * while the parent observes the child. The child goes through runReader, which never returns into
 * the test's code. Stops, continuations and the end are learnt from waitpid, sleep from /proc.
 * Once the child has been reaped, ended_ keeps the destructor from signalling a process number
 * that may by then belong to another process.
 */
#include "reader_process.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "guarded_signals.h"
#include "ui/pin_memory_protection.h"

namespace {

void placeReader(int input, ReaderProcess::Place place)
{
    if (place == ReaderProcess::Place::SessionLeader) {
        // A fresh session has no controlling terminal yet, which TIOCSCTTY requires of the session
        // leader that calls it.
        setsid();
        ioctl(input, TIOCSCTTY, 0);
        return;
    }
    // A process group of its own, whose parent is in another group of the
    // session: a stop reaches it (in an orphaned group the kernel would
    // discard SIGTSTP).
    setpgid(0, 0);
    if (place == ReaderProcess::Place::ForegroundGroup) {
        // As a shell's child puts itself in the foreground: from the
        // background, where changing the terminal would stop it otherwise.
        sigset_t terminalStop;
        sigemptyset(&terminalStop);
        sigaddset(&terminalStop, SIGTTOU);
        sigset_t previous;
        sigprocmask(SIG_BLOCK, &terminalStop, &previous);
        tcsetpgrp(input, getpgrp());
        // The reader starts with the signal mask it inherited, not with SIGTTOU blocked.
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
}

[[noreturn]] void runReader(const ReaderProcess::Setup& setup, const std::function<std::string()>& read, int report)
{
    placeReader(setup.input, setup.place);
    dup2(setup.input, STDIN_FILENO);
    if (setup.output >= 0)
        dup2(setup.output, STDOUT_FILENO);
    // Nothing else of the test's: a write end of the input kept open here
    // would keep the input from ever ending.
    constexpr int reportDescriptor = STDERR_FILENO + 1;
    // Moving the pipe to descriptor 3 lets one call close everything from 4 upwards. Input and
    // output are already duplicated here, so whatever occupied 3 can be overwritten.
    if (report != reportDescriptor) {
        dup2(report, reportDescriptor);
        report = reportDescriptor;
    }
    close_range(reportDescriptor + 1, ~0U, 0);
    protectPinMemory();
    leaveEverySignalToItsDefault();
    if (setup.ignored)
        std::signal(*setup.ignored, SIG_IGN);

    const std::string text = read();
    // A text larger than the pipe can hold blocks the child here until the parent calls report().
    const bool reported = write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run and be flushed twice.
    _exit(reported ? 0 : 1);
}

} // namespace

ReaderProcess::ReaderProcess(Setup setup, std::function<std::string()> read)
{
    int report[2];
    if (pipe(report) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        close(report[0]);
        runReader(setup, read, report[1]);
    }
    // While the parent held this write end, report() would never see the pipe end.
    close(report[1]);
    report_ = report[0];
}

ReaderProcess::~ReaderProcess()
{
    if (pid_ > 0 && !ended_) {
        // SIGKILL also ends a stopped child, so the wait that follows cannot hang on one.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(report_);
}

int ReaderProcess::waitForEnd()
{
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return status;
}

bool ReaderProcess::waitForStop()
{
    return waitForChange(WUNTRACED, [](int status) { return WIFSTOPPED(status); });
}

bool ReaderProcess::waitForContinuation()
{
    return waitForChange(WCONTINUED, [](int status) { return WIFCONTINUED(status); });
}

bool ReaderProcess::waitUntilSleeping() const
{
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // "PID (command) STATE ...": the command may hold spaces and brackets.
        std::ifstream file(path);
        const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // The last ") " ends the command, since only a state letter and numbers follow it. In "7
        // (a) b) S 1" the search skips the bracket after "a" and finds S two characters after the
        // match.
        const std::size_t commandEnd = stat.rfind(") ");
        if (commandEnd != std::string::npos && stat.compare(commandEnd + 2, 1, "S") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string ReaderProcess::report() const
{
    std::string text;
    char buffer[256];
    // Blocks until the child's write end is closed. The pipe is drained by then, so a second call
    // returns an empty text.
    for (ssize_t count; (count = read(report_, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<std::string::size_type>(count));
    return text;
}

template <class Change>
bool ReaderProcess::waitForChange(int options, Change changed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while there is no news, which leaves the loop free to
        // check the deadline.
        const pid_t waited = waitpid(pid_, &status, options | WNOHANG);
        if (waited == pid_ && changed(status))
            return true;
        // This call has reaped the child, so no later wait could find it.
        if (waited == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
            ended_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool exitedNormally(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
