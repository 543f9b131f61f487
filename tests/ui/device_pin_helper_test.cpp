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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_signals.h"
#include "pseudo_terminal.h"
#include "ui/device_pin_helper.h"

namespace {

using namespace std::string_literals;
using Kind = PinEntry::Kind;

constexpr int notATerminal = -1;

std::string rest(std::istream& input)
{
    input.clear();
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Pin:
        return "Pin";
    case Kind::WrongLength:
        return "WrongLength";
    case Kind::ZeroByte:
        return "ZeroByte";
    case Kind::EndOfInput:
        return "EndOfInput";
    }
    return "?";
}

struct Case {
    std::string typed;
    Kind kind;
    std::string pin;
    std::string left;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << ::testing::PrintToString(c.typed.size() > 80 ? c.typed.substr(0, 40) + "..." : c.typed);
}

// The whole line is the PIN, blanks and all: a key's PIN is any text of 4 to
// 63 bytes. Only its line break goes, with a carriage return before it; empty
// lines before it are skipped, and the lines after it are left for later.
// A line that no key can hold, or that holds a zero byte, is read to its end
// and said to be so, and gives no PIN.
class DevicePinHelperTest : public ::testing::TestWithParam<Case> {};

TEST_P(DevicePinHelperTest, ReadsTheWholeNextLineThatIsNotEmpty)
{
    const Case& c = GetParam();
    std::istringstream input(c.typed);
    const PinEntry entry = DevicePinHelper::getDevicePinFromUserInput(input, notATerminal);
    EXPECT_STREQ(kindName(entry.kind), kindName(c.kind));
    EXPECT_EQ(std::string_view(entry.pin), c.pin);
    EXPECT_EQ(rest(input), c.left);
}

const std::string longestPin(63, '7');

INSTANTIATE_TEST_SUITE_P(
    Lines, DevicePinHelperTest,
    ::testing::Values(Case{"123456\nnext\n", Kind::Pin, "123456", "next\n"},
                      Case{"correct horse\nnext\n", Kind::Pin, "correct horse", "next\n"},
                      Case{"  1234\t5678 \n", Kind::Pin, "  1234\t5678 ", ""},
                      Case{"\n\n4711\n\n", Kind::Pin, "4711", "\n"},
                      Case{"4711\r\nnext\r\n", Kind::Pin, "4711", "next\r\n"},
                      Case{"\r\n\n4711\n", Kind::Pin, "4711", ""},
                      Case{"47\r11\r\r\n", Kind::Pin, "47\r11\r", ""},
                      Case{"Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\n", Kind::Pin, "Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0", ""},
                      Case{"4711", Kind::Pin, "4711", ""},
                      Case{"4711\r", Kind::Pin, "4711", ""},
                      Case{"", Kind::EndOfInput, "", ""},
                      Case{"\n\r\n\n", Kind::EndOfInput, "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Line" + std::to_string(info.index); });

// libfido2 would send a PIN with a zero byte only up to the zero: "12" for
// "12<NUL>34", and "123456" for "123456<NUL>zz". Not sent at all.
INSTANTIATE_TEST_SUITE_P(
    ZeroBytes, DevicePinHelperTest,
    ::testing::Values(Case{"12\0"s "34\nnext\n", Kind::ZeroByte, "", "next\n"},
                      Case{"123456\0zz\n"s, Kind::ZeroByte, "", ""},
                      Case{"\0"s "123456\n", Kind::ZeroByte, "", ""},
                      Case{"123456\0\r\n"s, Kind::ZeroByte, "", ""},
                      Case{"\0\n4711\n"s, Kind::ZeroByte, "", "4711\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Line" + std::to_string(info.index); });

// 4 characters at least, 63 bytes at most. Of a longer line only its first
// 64 bytes are kept; the rest, of any length, is read and dropped to the
// line's end, and the next line is left.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DevicePinHelperTest,
    ::testing::Values(Case{"abc\n", Kind::WrongLength, "", ""},
                      Case{"   \n4711\n", Kind::WrongLength, "", "4711\n"},
                      Case{"Zo\xc3\xab\n", Kind::WrongLength, "", ""}, // 4 bytes, 3 characters
                      Case{longestPin + "\n", Kind::Pin, longestPin, ""},
                      Case{longestPin + "\r\n", Kind::Pin, longestPin, ""}, // the 64th byte ends the line
                      Case{longestPin + "8\n", Kind::WrongLength, "", ""},
                      Case{longestPin + "8", Kind::WrongLength, "", ""},
                      Case{longestPin + "\r\r\n", Kind::WrongLength, "", ""},
                      Case{longestPin + "\r8\nnext\n", Kind::WrongLength, "", "next\n"},
                      Case{std::string(200, 'x') + "\0zz\n"s, Kind::WrongLength, "", ""}), // too long is said first
    [](const ::testing::TestParamInfo<Case>& info) { return "Line" + std::to_string(info.index); });

// A megabyte (made here, not among the cases above, which every test process
// builds): read to its end and refused, with the line after it left.
TEST(DevicePinHelperLongLineTest, IsReadToItsEndAndRefused)
{
    const std::string megabyte(1 << 20, 'x');
    for (const auto& [typed, left] : {std::pair{megabyte + "\nnext\n", "next\n"s}, std::pair{megabyte, ""s}}) {
        SCOPED_TRACE(left);
        std::istringstream input(typed);
        const PinEntry entry = DevicePinHelper::getDevicePinFromUserInput(input, notATerminal);
        EXPECT_STREQ(kindName(entry.kind), kindName(Kind::WrongLength));
        EXPECT_TRUE(entry.pin.empty());
        EXPECT_EQ(rest(input), left);
    }
}

TEST(DevicePinHelperEndTest, OnceTheInputHasEndedEveryPinIsEmpty)
{
    for (const std::string& lastLine : {"4711"s, std::string(1000, '7'), "12\0"s "34"}) {
        SCOPED_TRACE(lastLine.size());
        std::istringstream input(lastLine);
        EXPECT_NE(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal).kind, Kind::EndOfInput);
        EXPECT_EQ(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal).kind, Kind::EndOfInput);
        EXPECT_EQ(DevicePinHelper::getDevicePinFromUserInput(input, notATerminal).kind, Kind::EndOfInput);
    }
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

    const PinEntry entry = DevicePinHelper::getDevicePinFromUserInput(input, terminal.terminal());

    EXPECT_EQ(std::string_view(entry.pin), "4711");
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
