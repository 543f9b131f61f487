#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guarded_signals.h"
#include "pseudo_terminal.h"
#include "ui/device_pin_helper.h"

namespace {

// A child process whose standard input is the pseudo-terminal. It reads a PIN
// as the program does, then the next line with echo, and reports both as
// "PIN|line". The destructor ends it if the test has not waited for it.
class PinReaderProcess {
public:
    // `ignored`: a signal the reader is started with ignored.
    explicit PinReaderProcess(const PseudoTerminal& terminal, std::optional<int> ignored = {})
    {
        int report[2];
        if (pipe(report) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            runReader(terminal, ignored, report[1]);
        }
        close(report[1]);
        report_ = report[0];
    }

    ~PinReaderProcess()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_);
    }

    PinReaderProcess(const PinReaderProcess&) = delete;
    PinReaderProcess& operator=(const PinReaderProcess&) = delete;

    pid_t pid() const { return pid_; }

    int waitForEnd()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        return status;
    }

    // Waits at most 10 seconds for the reader to stop.
    bool waitForStop() { return waitForChange(WUNTRACED, [](int status) { return WIFSTOPPED(status); }); }

    // Waits at most 10 seconds for the stopped reader to go on.
    bool waitForContinuation() { return waitForChange(WCONTINUED, [](int status) { return WIFCONTINUED(status); }); }

    std::string report() const
    {
        std::string text;
        char buffer[256];
        for (ssize_t count; (count = read(report_, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<std::string::size_type>(count));
        return text;
    }

private:
    [[noreturn]] static void runReader(const PseudoTerminal& terminal, std::optional<int> ignored, int report)
    {
        // A process group of its own, whose parent is in another group of the
        // session: a stop reaches it (in an orphaned group the kernel would
        // discard SIGTSTP).
        setpgid(0, 0);
        dup2(terminal.terminal(), STDIN_FILENO);
        const rlimit noCoreDump{0, 0};
        setrlimit(RLIMIT_CORE, &noCoreDump);
        for (const int signal : guardedSignals)
            std::signal(signal, SIG_DFL);
        if (ignored)
            std::signal(*ignored, SIG_IGN);

        const SecureString pin = DevicePinHelper::getDevicePinFromUserInput();
        std::string nextLine;
        std::getline(std::cin, nextLine);
        const std::string text = std::string(std::string_view(pin)) + "|" + nextLine;
        const bool reported = write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(reported ? 0 : 1);
    }

    template <class Change>
    bool waitForChange(int options, Change changed)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t waited = waitpid(pid_, &status, options | WNOHANG);
            if (waited == pid_ && changed(status))
                return true;
            if (waited == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
                ended_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    bool ended_ = false;
};

bool exitedNormally(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(PinTerminalTest, ThePinIsNotEchoedAndTheNextLineIs)
{
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal);

    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("  271828 314159\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), "  271828 314159|next");
    const std::string shown = terminal.readShownUntil("next");
    EXPECT_NE(shown.find("next"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("271828"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("314159"), std::string::npos) << shown;
}

// A signal that ends the program while the PIN is read leaves the terminal
// echoing, and the program still ends by that signal.
class PinTerminalSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(PinTerminalSignalTest, EndsTheReaderWithEchoOn)
{
    const int signal = GetParam();
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("12");

    ASSERT_EQ(kill(reader.pid(), signal), 0);
    const int status = reader.waitForEnd();

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(terminal.echoes());
}

INSTANTIATE_TEST_SUITE_P(TerminatingSignals, PinTerminalSignalTest, ::testing::ValuesIn(terminatingSignals),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// Stopped at the PIN prompt, the reader leaves the terminal echoing for the
// shell when it can (Ctrl-Z, SIGTSTP; SIGSTOP cannot be caught). The shell
// then sets the terminal as it likes, with echo on; when the reader goes on
// (`fg`, SIGCONT), echo is off again and the reader reads on. Twice, as a
// user may stop it again.
struct StopCase {
    int signal;
    bool echoWhileStopped;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << sigabbrev_np(stop.signal); }

class PinTerminalStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(PinTerminalStopTest, EchoesWhileStoppedAndNotOnceGoingOn)
{
    const StopCase stop = GetParam();
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kill(reader.pid(), stop.signal), 0);
        ASSERT_TRUE(reader.waitForStop());
        EXPECT_EQ(terminal.echoes(), stop.echoWhileStopped);

        terminal.setEcho(true); // the shell's own settings
        ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
        ASSERT_TRUE(reader.waitForContinuation());
        ASSERT_TRUE(terminal.waitForEcho(false));
    }
    terminal.type("271828\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), "271828|next");
    const std::string shown = terminal.readShownUntil("next");
    EXPECT_EQ(shown.find("271828"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Stops, PinTerminalStopTest,
                         ::testing::Values(StopCase{SIGTSTP, true}, StopCase{SIGSTOP, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(sigabbrev_np(info.param.signal));
                         });

// A program started with a signal ignored (SIGINT in the background, SIGTSTP
// under a shell without job control) keeps ignoring it while the PIN is read.
class PinTerminalIgnoredSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(PinTerminalIgnoredSignalTest, StaysIgnored)
{
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal, GetParam());
    ASSERT_TRUE(terminal.waitForEcho(false));

    ASSERT_EQ(kill(reader.pid(), GetParam()), 0);
    terminal.type("4711\nnext\n");

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), "4711|next");
}

INSTANTIATE_TEST_SUITE_P(IgnoredSignals, PinTerminalIgnoredSignalTest, ::testing::Values(SIGINT, SIGTSTP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
