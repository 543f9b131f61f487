#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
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
        : PinPrompt(terminal.terminal(), ReaderProcess::Place::OwnGroup, ignored)
    {
    }

    PinPrompt(int terminal, ReaderProcess::Place place, std::optional<int> ignored = {})
        : process_({terminal, terminal, ignored, place}, readPinAndNextLine)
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

// Waits at most 10 seconds for `condition`.
template <class Condition>
bool waitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

// A second signal that would end the reader, come while the first one's
// handler runs (here held up in writing the prompt's line end, as on a screen
// that is not read), does not change how the reader ends: its parent sees the
// first signal's status, whether its number is lower or higher.
struct SignalPair {
    int first;
    int second;
};

void PrintTo(const SignalPair& pair, std::ostream* out)
{
    *out << signalName(pair.first) << " then " << signalName(pair.second);
}

class PinTerminalSecondSignalTest : public ::testing::TestWithParam<SignalPair> {};

TEST_P(PinTerminalSecondSignalTest, TheFirstSignalEndsTheReader)
{
    const SignalPair pair = GetParam();
    PseudoTerminal terminal;
    PinPrompt reader(terminal);
    ASSERT_TRUE(terminal.waitForEcho(false));
    ASSERT_EQ(terminal.readShownUntil(prompt), prompt);
    terminal.fillOutput();

    ASSERT_EQ(kill(reader.process().pid(), pair.first), 0);
    const pid_t pid = reader.process().pid();
    ASSERT_TRUE(waitUntil([&] { return signalsOfProcess(pid, "SigBlk").count(pair.second) == 1; }))
        << "the first signal's handler never ran";
    ASSERT_EQ(kill(pid, pair.second), 0);
    ASSERT_TRUE(waitUntil([&] { return signalsOfProcess(pid, "ShdPnd").count(pair.second) == 1; }));
    EXPECT_NE(terminal.readShownUntil("\r\n").find("\r\n"), std::string::npos);
    const int status = reader.process().waitForEnd();

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(signalName(WTERMSIG(status)), signalName(pair.first));
    EXPECT_TRUE(terminal.echoes());
}

INSTANTIATE_TEST_SUITE_P(SignalPairs, PinTerminalSecondSignalTest,
                         ::testing::Values(SignalPair{SIGTERM, SIGINT}, SignalPair{SIGPIPE, SIGHUP},
                                           SignalPair{SIGRTMIN, SIGTERM}, SignalPair{SIGRTMAX, SIGRTMIN}),
                         [](const ::testing::TestParamInfo<SignalPair>& info) {
                             return signalName(info.param.first) + "_then_" + signalName(info.param.second);
                         });

// A job-control shell may take the terminal back before the reader has
// handled its stop: as soon as another process of the job has stopped (a
// wrapper script that runs the program, say). The reader then finds itself in
// the background. A shell that leaves the terminal as the job left it (dash)
// must still get it echoing, as it was before the prompt; one that sets its
// own attributes first (bash) keeps them. `fg` then shows the prompt again,
// with echo off, and the reader reads on.
struct ShellCase {
    const char* name;
    bool setsItsOwnAttributes;
};

bool sameAttributes(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag &&
           one.c_lflag == other.c_lflag &&
           std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc));
}

bool echoes(int terminal)
{
    termios attributes{};
    return tcgetattr(terminal, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
}

// The shell's part, in a session of its own whose terminal is its standard
// input. It says how the terminal was while the reader was stopped, then what
// the reader read.
std::string runReaderAndTakeTheTerminalBackBeforeItStops(bool setsItsOwnAttributes)
{
    std::signal(SIGTTOU, SIG_IGN); // a shell moves the terminal from the background
    termios beforePrompt{};
    tcgetattr(STDIN_FILENO, &beforePrompt);
    PinPrompt reader(STDIN_FILENO, ReaderProcess::Place::ForegroundGroup);
    if (!waitUntil([] { return !echoes(STDIN_FILENO); }))
        return "echo never off";
    // The user types the stop while the reader waits for the PIN. Taken back
    // earlier, the terminal would stop the reader's read from the background
    // (SIGTTIN), and the continuation would throw the stop away unhandled.
    // With echo off, the read is the one place left where the reader sleeps.
    if (!reader.process().waitUntilSleeping())
        return "never read";

    // Back to the shell, as after the stop of another process of the job.
    tcsetpgrp(STDIN_FILENO, getpgrp());
    termios shells = beforePrompt;
    shells.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    if (setsItsOwnAttributes)
        tcsetattr(STDIN_FILENO, TCSANOW, &shells);
    kill(reader.process().pid(), SIGTSTP);
    if (!reader.process().waitForStop())
        return "no stop";
    termios whileStopped{};
    tcgetattr(STDIN_FILENO, &whileStopped);
    std::string seen = sameAttributes(whileStopped, setsItsOwnAttributes ? shells : beforePrompt)
                           ? "the terminal as expected"
                           : std::string("the terminal changed, echo ") + (echoes(STDIN_FILENO) ? "on" : "off");

    // fg
    tcsetpgrp(STDIN_FILENO, reader.process().pid());
    kill(reader.process().pid(), SIGCONT);
    const int status = reader.process().waitForEnd();
    return seen + "|" + (exitedNormally(status) ? reader.process().report() : "reader ended " + std::to_string(status));
}

class PinTerminalShellTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(PinTerminalShellTest, AStopAfterTheShellHasTheTerminalLeavesItToTheShellEchoing)
{
    const ShellCase shellCase = GetParam();
    PseudoTerminal terminal;
    ReaderProcess shell({terminal.terminal(), terminal.terminal(), {}, ReaderProcess::Place::SessionLeader},
                        [&] { return runReaderAndTakeTheTerminalBackBeforeItStops(shellCase.setsItsOwnAttributes); });

    // The prompt, then again after fg.
    EXPECT_EQ(terminal.readShownUntil(prompt + prompt), prompt + prompt);
    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.type("271828\n");
    ASSERT_TRUE(terminal.waitForEcho(true));
    terminal.type("next\n");

    ASSERT_TRUE(exitedNormally(shell.waitForEnd()));
    EXPECT_EQ(shell.report(), "the terminal as expected|271828|next");
    EXPECT_EQ(terminal.readShownUntil("next").find("271828"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shells, PinTerminalShellTest,
                         ::testing::Values(ShellCase{"LeavesTheTerminalAsTheJobLeftIt", false},
                                           ShellCase{"SetsItsOwnAttributes", true}),
                         [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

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
