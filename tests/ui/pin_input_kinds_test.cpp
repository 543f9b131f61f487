#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "reader_process.h"
#include "ui/command_line.h"
#include "ui/device_pin_helper.h"
#include "written_input.h"

namespace {

using namespace std::string_literals;

// Reads standard input as the dialogue does: command lines with the command
// reader until "P" (the command that leads to the PIN prompt), then PIN
// entries until a PIN or the end of the input, then every line left through
// std::cin, as the command prompts after it do: "1 TooLong P Pin(4711) |E|".
std::string readCommandsPinAndCommands()
{
    std::string report;
    for (CommandLine command; command.text != "P";) {
        command = readCommandLine(std::cin);
        if (command.kind == CommandLine::Kind::EndOfInput)
            return report + "EndOfInput";
        report += command.kind == CommandLine::Kind::TooLong ? "TooLong " : command.text + " ";
    }
    for (;;) {
        const PinEntry entry = DevicePinHelper::getDevicePinFromUserInput();
        switch (entry.kind) {
        case PinEntry::Kind::Pin:
            report += "Pin(" + std::string(std::string_view(entry.pin)) + ") ";
            break;
        case PinEntry::Kind::WrongLength:
            report += "WrongLength ";
            continue;
        case PinEntry::Kind::ZeroByte:
            report += "ZeroByte ";
            continue;
        case PinEntry::Kind::EndOfInput:
            report += "EndOfInput ";
            break;
        }
        break;
    }
    report += "|";
    for (std::string line; std::getline(std::cin, line);)
        report += line + "|";
    return report;
}

struct InputCase {
    std::string name;
    std::string commands; // the command lines, the last "P"
    std::string typed;    // at the PIN prompt and after it
    std::string read;
    // A line of this many bytes typed at the PIN prompt first, made when the
    // test runs: a terminal's line holds 4095 bytes at most, so none goes to a
    // terminal.
    std::size_t longLine = 0;

    std::string typedText() const
    {
        return commands + (longLine == 0 ? typed : std::string(longLine, '7') + "\n" + typed);
    }
};

void PrintTo(const InputCase& input, std::ostream* out) { *out << input.name; }

std::vector<std::tuple<InputKind, InputCase>> inputsOfEveryKind()
{
    const std::vector<InputCase> cases = {
        {"PinThenCommands", "P\n", "4711\nF\nE\n", "P Pin(4711) |F|E|"},
        // The command reader leaves no byte behind in stdio, a too-long line's neither.
        {"CommandsBeforeThePin", "1\n0123456789abcdef\nP\n", "4711\nE\n", "1 TooLong P Pin(4711) |E|"},
        {"RefusedLengths", "P\n", "abc\n" + std::string(100, 'x') + "\n4711\nF\n",
         "P WrongLength WrongLength Pin(4711) |F|"},
        {"ZeroBytes", "P\n", "12\0"s "34\n123456\0zz\n4711\nE\n", "P ZeroByte ZeroByte Pin(4711) |E|"},
        {"LineOf8MiB", "P\n", "4711\nnext\n", "P WrongLength Pin(4711) |next|", 8 << 20},
        {"LastLineWithoutALineBreak", "P\n", "\n\n4711", "P Pin(4711) |"},
        {"NothingAtThePinPrompt", "P\n", "", "P EndOfInput |"},
    };
    std::vector<std::tuple<InputKind, InputCase>> inputs;
    for (const InputKind kind : {InputKind::Pipe, InputKind::StreamSocket, InputKind::File, InputKind::Terminal}) {
        for (const InputCase& input : cases) {
            if (kind != InputKind::Terminal || input.longLine == 0)
                inputs.emplace_back(kind, input);
        }
    }
    return inputs;
}

// Standard input may be a terminal, a pipe, a socket or a file, and may hold
// the commands, the PIN and the commands after it at once, as from a script:
// the PIN reader takes its lines and nothing after them, and std::cin reads on
// from there.
class PinInputKindsTest : public ::testing::TestWithParam<std::tuple<InputKind, InputCase>> {};

TEST_P(PinInputKindsTest, ThePinReaderTakesItsLinesAndStdCinTheRest)
{
    const auto& [kind, input] = GetParam();
    const WrittenInput written(kind, input.typedText());
    ReaderProcess reader({written.descriptor(), -1, {}}, readCommandsPinAndCommands);

    ASSERT_TRUE(exitedNormally(reader.waitForEnd()));
    EXPECT_EQ(reader.report(), input.read);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PinInputKindsTest, ::testing::ValuesIn(inputsOfEveryKind()),
                         [](const auto& info) {
                             return inputKindName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
