// Arbitrary typing at the command prompt of screens with arbitrary entries and
// commands. Each screen runs as in the dialogue: it prints its help text, reads
// lines until one selects an entry or a command, fires that one event and
// ends; the next screen reads on. The events fired and everything printed
// must be what the rules of the prompt give, followed here line by line.
//
// Input: the number of numbered entries (byte 0, modulo 13), the commands
// offered (byte 1, one bit each: F U B A T E, then a command whose text is
// taken from the input, then empty entry descriptions), for that command its
// text length (byte 2, 1 + modulo 9) and text, then what the user types.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/events.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "recording_machine.h"
#include "ui/cmd.h"
#include "ui/cmd_enter_interaction.h"

namespace {

enum class Fires { ShowFullId, Back, CredentialDeleted, TriedAgain, Exit };

struct OfferedCommand {
    std::string text;
    std::string description;
    Fires event;
};

struct ScreenSetup {
    std::size_t entryCount = 0;
    std::string entryDescription;
    std::vector<OfferedCommand> commands;
};

constexpr const char* header = "Choose:\n\n";
constexpr const char* invalidNumberText = "Invalid entry number entered.\n\n";

// The event's name as the recording machine describes it.
std::string nameOf(Fires event)
{
    switch (event) {
    case Fires::ShowFullId:
        return "ShowFullId";
    case Fires::Back:
        return "Back";
    case Fires::CredentialDeleted:
        return "CredentialDeleted";
    case Fires::TriedAgain:
        return "TriedAgain";
    case Fires::Exit:
        return "Exit";
    }
    return {};
}

// The screens reach their console through static functions, as the program's
// screens reach standard input and output.
struct FuzzConsole {
    static std::istringstream& input()
    {
        static std::istringstream typed;
        return typed;
    }
    static std::ostringstream& output()
    {
        static std::ostringstream printed;
        return printed;
    }
};

class FuzzedScreen final : public CmdEnterInteraction<RecordingMachine<>, FuzzConsole> {
public:
    FuzzedScreen(RecordingMachine<>& machine, const ScreenSetup& setup)
        : CmdEnterInteraction(machine)
        , setup(setup)
    {
    }

private:
    void setCommands() override
    {
        for (std::size_t index = 0; index < setup.entryCount; ++index)
            processor.addSelectionCmd(Event::ItemSelected{index}, std::to_string(index + 1), setup.entryDescription);
        for (const OfferedCommand& command : setup.commands) {
            switch (command.event) {
            case Fires::ShowFullId:
                processor.addCmd(Cmd<Event::ShowFullId>{command.text, command.description});
                break;
            case Fires::Back:
                processor.addCmd(Cmd<Event::Back>{command.text, command.description});
                break;
            case Fires::CredentialDeleted:
                processor.addCmd(Cmd<Event::CredentialDeleted>{command.text, command.description});
                break;
            case Fires::TriedAgain:
                processor.addCmd(Cmd<Event::TriedAgain>{command.text, command.description});
                break;
            case Fires::Exit:
                processor.addCmd(Cmd<Event::Exit>{command.text, command.description});
                break;
            }
        }
    }

    void printMessage() const override { printScreen(header); }

    void printInvalidNumberEntered() const override
    {
        if (setup.entryCount == 0)
            CmdEnterInteraction::printInvalidNumberEntered();
        else
            FuzzConsole::output() << invalidNumberText << std::flush;
    }

    const ScreenSetup& setup;
};

ScreenSetup setupFrom(FuzzInput& input)
{
    ScreenSetup setup;
    setup.entryCount = input.takeByte() % 13;
    const unsigned char offered = input.takeByte();
    const OfferedCommand vocabulary[] = {
        {"F", "to display full credential ID values", Fires::ShowFullId},
        {"U", "to update PlovrinMFA list", Fires::Back},
        {"B", "to get back to PlovrinMFA list", Fires::Back},
        {"A", "to get back to the list of credentials", Fires::CredentialDeleted},
        {"T", "to try again", Fires::TriedAgain},
        {"E", "to exit", Fires::Exit},
    };
    for (std::size_t bit = 0; bit < std::size(vocabulary); ++bit) {
        if (offered & (1u << bit))
            setup.commands.push_back(vocabulary[bit]);
    }
    if (offered & 0x40) {
        const std::size_t length = 1 + input.takeByte() % 9;
        setup.commands.push_back({std::string(input.takeBytes(length)), "", Fires::TriedAgain});
        if (setup.commands.back().text.empty())
            setup.commands.pop_back();
    }
    setup.entryDescription = (offered & 0x80) ? "" : "an entry";
    return setup;
}

// The rules of the prompt, written out for the model.

bool isDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

char lowered(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowered(a[i]) != lowered(b[i]))
            return false;
    }
    return true;
}

// A letter (or any single non-digit) selects the command that begins with it.
bool selectsCommand(const std::string& line, const std::string& commandText)
{
    if (line.size() == 1)
        return lowered(line[0]) == lowered(commandText[0]);
    return sameIgnoringCase(line, commandText);
}

std::string labelOf(const std::string& commandText)
{
    if (isDigits(commandText))
        return "[" + commandText + "]";
    return "[" + commandText.substr(0, 1) + "]" + commandText.substr(1);
}

std::string withDescription(const std::string& label, const std::string& description)
{
    return description.empty() ? label : label + " " + description;
}

std::string expectedHelpText(const ScreenSetup& setup)
{
    std::string help;
    for (std::size_t index = 0; index < setup.entryCount; ++index)
        help += withDescription("[" + std::to_string(index + 1) + "]", setup.entryDescription) + "\n";
    if (setup.entryCount > 0)
        help += "\n";
    for (const OfferedCommand& command : setup.commands)
        help += "Enter: " + withDescription(labelOf(command.text), command.description) + "\n";
    return help + "\n\n";
}

struct ExpectedDialogue {
    std::vector<std::string> fired;
    std::string printed;
};

// Runs one screen of the model over `typed` from `position`; returns false
// when the screen ended because nothing more can be read.
bool expectScreen(const ScreenSetup& setup, const std::string& typed, std::size_t& position,
                  ExpectedDialogue& expected)
{
    expected.printed += header + expectedHelpText(setup);
    for (;;) {
        expected.printed += "Enter: ";
        if (position == typed.size()) {
            expected.printed += "\n";
            expected.fired.push_back(nameOf(Fires::Exit));
            return false;
        }
        const std::size_t lineBreak = typed.find('\n', position);
        const std::size_t lineEnd = lineBreak == std::string::npos ? typed.size() : lineBreak;
        const std::string line = typed.substr(position, lineEnd - position);
        position = lineBreak == std::string::npos ? typed.size() : lineBreak + 1;

        if (line.size() > CommandLine::maxLength) {
            expected.printed += "A wrong command entered.\n";
            continue;
        }
        if (line.empty())
            continue;
        if (isDigits(line)) {
            for (std::size_t index = 0; index < setup.entryCount; ++index) {
                if (line == std::to_string(index + 1)) {
                    expected.printed += "\n";
                    expected.fired.push_back("ItemSelected(" + std::to_string(index) + ")");
                    return true;
                }
            }
            if (setup.entryCount > 0)
                expected.printed += invalidNumberText;
            continue;
        }
        for (const OfferedCommand& command : setup.commands) {
            if (selectsCommand(line, command.text)) {
                expected.printed += "\n";
                expected.fired.push_back(nameOf(command.event));
                return true;
            }
        }
        expected.printed += "A wrong command entered.\n\n";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const ScreenSetup setup = setupFrom(input);
    const std::string typed(input.takeRest());

    ExpectedDialogue expected;
    std::size_t screens = 1;
    for (std::size_t position = 0; expectScreen(setup, typed, position, expected);)
        ++screens;

    FuzzConsole::input().clear();
    FuzzConsole::input().str(typed);
    FuzzConsole::output().str({});
    RecordingMachine<> machine;
    for (std::size_t screen = 0; screen < screens; ++screen) {
        FuzzedScreen(machine, setup).startInteraction();
        FUZZ_EXPECT(machine.events.size() == screen + 1); // one event a screen
    }
    FUZZ_EXPECT(machine.fired() == expected.fired);
    FUZZ_EXPECT(FuzzConsole::output().str() == expected.printed);
    FUZZ_EXPECT(readCommandLine(FuzzConsole::input()).kind == CommandLine::Kind::EndOfInput);
    return 0;
}
