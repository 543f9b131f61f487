#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pseudo_terminal.h"
#include "terminating_signals.h"
#include "ui/device_pin_helper.h"

namespace {

// A child process whose standard input is the pseudo-terminal. It reads a PIN
// as the program does, then the next line with echo, and reports both as
// "PIN|line". The destructor ends it if the test has not waited for it.
class PinReaderProcess {
public:
    enum class Interrupt { Default, Ignored };

    PinReaderProcess(const PseudoTerminal& terminal, Interrupt interrupt)
    {
        int report[2];
        if (pipe(report) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            runReader(terminal, interrupt, report[1]);
        }
        close(report[1]);
        report_ = report[0];
    }

    ~PinReaderProcess()
    {
        if (pid_ > 0 && !waited_) {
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
        waited_ = true;
        return status;
    }

    std::string report() const
    {
        std::string text;
        char buffer[256];
        for (ssize_t count; (count = read(report_, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<std::string::size_type>(count));
        return text;
    }

private:
    [[noreturn]] static void runReader(const PseudoTerminal& terminal, PinReaderProcess::Interrupt interrupt,
                                       int report)
    {
        dup2(terminal.terminal(), STDIN_FILENO);
        const rlimit noCoreDump{0, 0};
        setrlimit(RLIMIT_CORE, &noCoreDump);
        for (const int signal : terminatingSignals)
            std::signal(signal, SIG_DFL);
        if (interrupt == Interrupt::Ignored)
            std::signal(SIGINT, SIG_IGN);

        const SecureString pin = DevicePinHelper::getDevicePinFromUserInput();
        std::string nextLine;
        std::getline(std::cin, nextLine);
        const std::string text = std::string(std::string_view(pin)) + "|" + nextLine;
        const bool reported = write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(reported ? 0 : 1);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    bool waited_ = false;
};

bool exitedNormally(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(PinTerminalTest, ThePinIsNotEchoedAndTheNextLineIs)
{
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal, PinReaderProcess::Interrupt::Default);

    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("  271828 314159\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), "271828|next");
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
    PinReaderProcess reader(terminal, PinReaderProcess::Interrupt::Default);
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

// A program started with SIGINT ignored (in the background, say) keeps
// ignoring it while the PIN is read.
TEST(PinTerminalTest, AnIgnoredInterruptStaysIgnored)
{
    PseudoTerminal terminal;
    PinReaderProcess reader(terminal, PinReaderProcess::Interrupt::Ignored);
    ASSERT_TRUE(terminal.waitForEcho(false));

    ASSERT_EQ(kill(reader.pid(), SIGINT), 0);
    terminal.type("4711\nnext\n");

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), "4711|next");
}

} // namespace
