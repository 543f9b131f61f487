#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guarded_signals.h"
#include "pseudo_terminal.h"
#include "reader_process.h"
#include "ui/device_pin_helper.h"

namespace {

const std::string prompt = "PIN: ";

// A reader on the pseudo-terminal, as the program's PIN prompt: it shows the
// prompt on the terminal, reads a PIN, then the next line with echo, and
// reports both as "PIN|line".
class PinPrompt {
public:
    explicit PinPrompt(const PseudoTerminal& terminal, std::optional<int> ignored = {})
        : process_({terminal.terminal(), terminal.terminal(), ignored}, readPinAndNextLine)
    {
    }

    ReaderProcess& process() { return process_; }

private:
    static std::string readPinAndNextLine()
    {
        // Straight to the terminal: the test's own stdio buffers stay out of it.
        if (write(STDOUT_FILENO, prompt.data(), prompt.size()) != static_cast<ssize_t>(prompt.size()))
            return "prompt not shown";
        const PinEntry entry = DevicePinHelper::getDevicePinFromUserInput({STDOUT_FILENO, prompt});
        std::string nextLine;
        std::getline(std::cin, nextLine);
        return std::string(std::string_view(entry.pin)) + "|" + nextLine;
    }

    ReaderProcess process_;
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto found = text.find(part); found != std::string::npos; found = text.find(part, found + part.size()))
        ++count;
    return count;
}

TEST(PinTerminalTest, ThePinIsNotEchoedAndTheNextLineIs)
{
    PseudoTerminal terminal;
    PinPrompt reader(terminal);

    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("  271828 314159\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.process().waitForEnd()));
    EXPECT_EQ(reader.process().report(), "  271828 314159|next");
    const std::string shown = terminal.readShownUntil("next");
    EXPECT_NE(shown.find("next"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("271828"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("314159"), std::string::npos) << shown;
}

// Typed ahead, the next line waits in the terminal: the PIN's read takes its
// own line only.
TEST(PinTerminalTest, ALineTypedAheadIsLeftForTheNextReader)
{
    PseudoTerminal terminal;
    PinPrompt reader(terminal);

    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("271828\nnext\n");

    ASSERT_TRUE(exitedNormally(reader.process().waitForEnd()));
    EXPECT_EQ(reader.process().report(), "271828|next");
}

// Every signal that ends a program, while the PIN is read, leaves the
// terminal echoing and the prompt's line ended (the shell's prompt starts on
// a line of its own), and still ends the program by that signal.
class PinTerminalSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(PinTerminalSignalTest, EndsTheReaderByTheSignalWithEchoOnAndThePromptLineEnded)
{
    const int signal = GetParam();
    PseudoTerminal terminal;
    PinPrompt reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("12");

    ASSERT_EQ(kill(reader.process().pid(), signal), 0);
    const int status = reader.process().waitForEnd();

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(terminal.echoes());
    // What was typed before comes after the line's end, if at all: the
    // terminal echoes the keys it had not yet handed on when echo came back.
    const std::string shown = terminal.readShownUntil(prompt + "\r\n");
    EXPECT_EQ(shown.substr(0, prompt.size() + 2), prompt + "\r\n") << shown;
}

INSTANTIATE_TEST_SUITE_P(SignalsThatEndAProcess, PinTerminalSignalTest, ::testing::ValuesIn(signalsThatEndAProcess()),
                         [](const ::testing::TestParamInfo<int>& info) { return signalName(info.param); });

// Stopped at the PIN prompt, the reader leaves the terminal echoing for the
// shell when it can (Ctrl-Z, SIGTSTP; SIGSTOP cannot be caught). The shell
// then sets the terminal as it likes, with echo on, and writes its own lines;
// when the reader goes on (`fg`, SIGCONT), echo is off again, the prompt is
// shown again and the reader reads on. Twice, as a user may stop it again.
struct StopCase {
    int signal;
    bool echoWhileStopped;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << sigabbrev_np(stop.signal); }

class PinTerminalStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(PinTerminalStopTest, EchoesWhileStoppedAndShowsThePromptAgainGoingOn)
{
    const StopCase stop = GetParam();
    PseudoTerminal terminal;
    PinPrompt reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));
    ASSERT_EQ(terminal.readShownUntil(prompt), prompt);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kill(reader.process().pid(), stop.signal), 0);
        ASSERT_TRUE(reader.process().waitForStop());
        EXPECT_EQ(terminal.echoes(), stop.echoWhileStopped);

        terminal.setEcho(true); // the shell's own settings
        ASSERT_EQ(kill(reader.process().pid(), SIGCONT), 0);
        ASSERT_TRUE(reader.process().waitForContinuation());
        ASSERT_TRUE(terminal.waitForEcho(false));
        EXPECT_EQ(terminal.readShownUntil(prompt), prompt);
    }
    terminal.type("271828\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.process().waitForEnd()));
    EXPECT_EQ(reader.process().report(), "271828|next");
    const std::string shown = terminal.readShownUntil("next");
    EXPECT_EQ(shown.find("271828"), std::string::npos) << shown;
    EXPECT_EQ(occurrences(shown, prompt), 0u) << shown;
}

INSTANTIATE_TEST_SUITE_P(Stops, PinTerminalStopTest,
                         ::testing::Values(StopCase{SIGTSTP, true}, StopCase{SIGSTOP, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(sigabbrev_np(info.param.signal));
                         });

// Gone on after a stop, the reader guards the terminal again: a signal that
// ends it then ends the prompt's line, shown again, and gives echo back.
TEST(PinTerminalTest, AfterAStopTheSignalsThatEndTheReaderAreGuardedAgain)
{
    PseudoTerminal terminal;
    PinPrompt reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));
    ASSERT_EQ(kill(reader.process().pid(), SIGTSTP), 0);
    ASSERT_TRUE(reader.process().waitForStop());
    ASSERT_EQ(kill(reader.process().pid(), SIGCONT), 0);
    ASSERT_TRUE(terminal.waitForEcho(false));
    ASSERT_EQ(terminal.readShownUntil(prompt + prompt), prompt + prompt);

    ASSERT_EQ(kill(reader.process().pid(), SIGTERM), 0);
    const int status = reader.process().waitForEnd();

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(terminal.echoes());
    EXPECT_EQ(terminal.readShownUntil("\r\n"), "\r\n");
}

// A continuation that finds echo still off comes after no stop the shell took
// part in: the prompt is still the last thing on the screen and is not
// written twice.
TEST(PinTerminalTest, AContinuationWithoutAStopLeavesThePromptAlone)
{
    PseudoTerminal terminal;
    PinPrompt reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));

    ASSERT_EQ(kill(reader.process().pid(), SIGCONT), 0);
    terminal.type("271828\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(reader.process().waitForEnd()));
    EXPECT_EQ(reader.process().report(), "271828|next");
    EXPECT_EQ(occurrences(terminal.readShownUntil("next"), prompt), 1u);
}

// A program started with a signal ignored (SIGINT in the background, SIGTSTP
// under a shell without job control) keeps ignoring it while the PIN is read.
class PinTerminalIgnoredSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(PinTerminalIgnoredSignalTest, StaysIgnored)
{
    PseudoTerminal terminal;
    PinPrompt reader(terminal, GetParam());
    ASSERT_TRUE(terminal.waitForEcho(false));

    ASSERT_EQ(kill(reader.process().pid(), GetParam()), 0);
    terminal.type("4711\nnext\n");

    ASSERT_TRUE(exitedNormally(reader.process().waitForEnd()));
    EXPECT_EQ(reader.process().report(), "4711|next");
}

INSTANTIATE_TEST_SUITE_P(IgnoredSignals, PinTerminalIgnoredSignalTest, ::testing::Values(SIGINT, SIGTSTP, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
