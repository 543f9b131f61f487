#include <cstddef>
#include <istream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_signals.h"
#include "pseudo_terminal.h"
#include "ui/device_pin_helper.h"

namespace {

constexpr int notATerminal = -1;

std::string rest(std::istream& input)
{
    input.clear();
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The whole line is the PIN, blanks and all: a key's PIN is any text of 4 to
// 63 bytes. Only its line break goes, with a carriage return before it; empty
// lines before it are skipped, and the lines after it are left for later.
TEST(DevicePinHelperTest, ReadsTheWholeNextLineThatIsNotEmpty)
{
    struct Case {
        std::string typed;
        std::string pin;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"123456\nnext\n", "123456", "next\n"},
        {"correct horse\nnext\n", "correct horse", "next\n"},
        {"  1234\t5678 \n", "  1234\t5678 ", ""},
        {"\n\n4711\n\n", "4711", "\n"},
        {"4711\r\nnext\r\n", "4711", "next\r\n"},
        {"\r\n\n4711\n", "4711", ""},
        {"47\r11\r\r\n", "47\r11\r", ""},
        {"   \n4711\n", "   ", "4711\n"}, // the key judges it
        {"Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\n", "Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0", ""},
        {"correct-horse-battery-staple-0123456789ab-correct-horse-battery-staple\n", // longer than 64
         "correct-horse-battery-staple-0123456789ab-correct-horse-battery-staple", ""},
        {"4711", "4711", ""},
        {"4711\r", "4711", ""},
        {"", "", ""},
        {"\n\r\n\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::istringstream input(c.typed);
        const SecureString pin = DevicePinHelper::getDevicePinFromUserInput(input, notATerminal);
        EXPECT_EQ(std::string_view(pin), c.pin);
        EXPECT_EQ(rest(input), c.left);
    }
}

TEST(DevicePinHelperTest, OnceTheInputHasEndedEveryPinIsEmpty)
{
    std::istringstream input("4711");
    EXPECT_EQ(std::string_view(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal)), "4711");
    EXPECT_TRUE(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal).empty());
    EXPECT_TRUE(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal).empty());
}

// Serves its text one character per read and notes, at every read, whether
// the terminal echoed and which signals were taken over. It can fail a read,
// as a stream whose buffer cannot grow would.
class ProbingInput : public std::streambuf {
public:
    struct Probe {
        bool echo;
        std::set<int> signalsTakenOver;
    };

    ProbingInput(std::string text, const PseudoTerminal& terminal, const DefaultSignalActions& signals,
                 std::optional<std::size_t> failingRead = {})
        : text_(std::move(text))
        , terminal_(terminal)
        , signals_(signals)
        , failingRead_(failingRead)
    {
    }

    const std::vector<Probe>& probes() const { return probes_; }

protected:
    int_type underflow() override
    {
        probes_.push_back({terminal_.echoes(), signals_.takenOver()});
        if (failingRead_ && probes_.size() > *failingRead_)
            throw std::length_error("no room for the PIN");
        if (next_ == text_.size())
            return traits_type::eof();
        char* character = &text_[next_++];
        setg(character, character, character + 1);
        return traits_type::to_int_type(*character);
    }

private:
    std::string text_;
    std::size_t next_ = 0;
    const PseudoTerminal& terminal_;
    const DefaultSignalActions& signals_;
    std::optional<std::size_t> failingRead_;
    std::vector<Probe> probes_;
};

class DevicePinHelperTerminalTest : public ::testing::TestWithParam<bool> {
protected:
    DefaultSignalActions defaultActions;
    PseudoTerminal terminal;
};

// Echo is off and every guarded signal is taken over during every read,
// whatever the echo was before: each signal that ends a process (as the
// system shows, not as the reader's own table says), the stop typed at the
// terminal and the continuation. Afterwards echo is on and the signals are
// given back.
TEST_P(DevicePinHelperTerminalTest, EchoIsOffOnlyWhileThePinIsRead)
{
    const bool echoBefore = GetParam();
    terminal.setEcho(echoBefore);
    ProbingInput typed("\n4711\n", terminal, defaultActions);
    std::istream input(&typed);

    const SecureString pin = DevicePinHelper::getDevicePinFromUserInput(input, terminal.terminal());

    EXPECT_EQ(std::string_view(pin), "4711");
    ASSERT_FALSE(typed.probes().empty());
    const std::set<int> guarded = signalsThePinReaderGuards();
    EXPECT_GT(guarded.size(), 40u); // the real-time signals too
    for (const ProbingInput::Probe& probe : typed.probes()) {
        EXPECT_FALSE(probe.echo);
        EXPECT_EQ(probe.signalsTakenOver, guarded);
    }
    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(defaultActions.takenOver().empty());
}

TEST_P(DevicePinHelperTerminalTest, EchoIsOnAfterAFailedRead)
{
    terminal.setEcho(GetParam());
    ProbingInput typed("4711\n", terminal, defaultActions, 2);
    std::istream input(&typed);

    EXPECT_THROW(DevicePinHelper::getDevicePinFromUserInput(input, terminal.terminal()), std::length_error);

    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(defaultActions.takenOver().empty());
}

INSTANTIATE_TEST_SUITE_P(EchoBefore, DevicePinHelperTerminalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

} // namespace
