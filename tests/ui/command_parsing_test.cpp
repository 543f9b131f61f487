/*
 * Checks how typed text is matched to a command, from the text helpers up to the processor. The
 * first tests call isNumber, commandLabel and inputMatchesCommand with sample strings. The rest
 * add entries and commands to a CmdProcessor, then compare its help text or the events that a
 * RecordingMachine was given.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_machine.h"
#include "ui/cmd.h"
#include "ui/cmd_processor.h"
#include "ui/command_text.h"
#include "ui/is_number.h"

namespace {

TEST(IsNumberTest, OnlyNonEmptyRunsOfAsciiDigits)
{
    struct Case {
        std::string text;
        bool number;
    };
    // The 20 digits exceed a signed 64-bit integer, so the check must go by characters and not by
    // conversion to one. The last text is a digit in Unicode, but two non-ASCII bytes in UTF-8.
    const std::vector<Case> cases = {
        {"0", true},   {"0042", true},  {"12345678901234567890", true},
        {"", false},   {"-1", false},   {"+1", false},
        {" 1", false}, {"1 ", false},   {"1a", false},
        {"1.", false}, {"\xD9\xA1", false}, // ARABIC-INDIC DIGIT ONE
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNumber(c.text), c.number) << '"' << c.text << '"';
}

TEST(CommandTextTest, LabelBracketsANumberOrTheFirstCharacter)
{
    // A number is bracketed whole, so 12 does not become [1]2; of other text only the first
    // character is.
    EXPECT_EQ(commandLabel("3"), "[3]");
    EXPECT_EQ(commandLabel("12"), "[12]");
    EXPECT_EQ(commandLabel("U"), "[U]");
    EXPECT_EQ(commandLabel("Update"), "[U]pdate");
}

TEST(CommandTextTest, MatchesLettersInEitherCaseAndWholeNumbersOnly)
{
    struct Case {
        std::string input;
        std::string commandText;
        bool match;
    };
    // In the last two rows the bytes differ only by 0x20, as A and a do (0x40 and 0x60, 0xC9 and
    // 0xE9), so folding without a range check would match them. Numbers are compared as text: 01
    // is not 1.
    const std::vector<Case> cases = {
        {"e", "E", true},         {"E", "e", true},          {"x", "E", false},
        // One letter selects the command that starts with it; more must be whole.
        {"u", "Update", true},    {"UPDATE", "Update", true}, {"up", "Update", false},
        {"ex", "E", false},       {" e", "E", false},        {"e ", "E", false},
        {"1", "1", true},         {"1", "10", false},        {"10", "10", true},
        {"01", "1", false},       {"0", "1", false},
        // Only A to Z change case.
        {"\xC9", "\xE9", false},  {"@", "`", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inputMatchesCommand(c.input, c.commandText), c.match) << c.input << " vs " << c.commandText;
}

TEST(CmdProcessorTest, HelpTextListsEntriesThenCommandsInTheOrderAdded)
{
    RecordingMachine<> machine;
    CmdProcessor<RecordingMachine<>> processor(machine);
    // Added in mixed order, to show that the text groups entries before commands and keeps the
    // order within each group. The empty descriptions must leave no space after the label.
    processor.addCmd(Cmd<Event::Back>{"Update", "to update"});
    processor.addSelectionCmd(Event::ItemSelected{0}, "1", "first");
    processor.addCmd(Cmd<Event::Exit>{"E", ""});
    processor.addSelectionCmd(Event::ItemSelected{1}, "2", "");

    EXPECT_EQ(processor.getAvailableCommandsString(), "[1] first\n"
                                                       "[2]\n"
                                                       "\n"
                                                       "Enter: [U]pdate to update\n"
                                                       "Enter: [E]\n"
                                                       "\n"
                                                       "\n");
}

TEST(CmdProcessorTest, WithoutEntriesTheCommandsComeFirst)
{
    RecordingMachine<> machine;
    CmdProcessor<RecordingMachine<>> processor(machine);
    processor.addCmd(Cmd<Event::Exit>{"E", "to exit"});

    EXPECT_EQ(processor.getAvailableCommandsString(), "Enter: [E] to exit\n\n\n");
}

// Numbers go to the entries only, anything else to the commands only; the
// first match fires and no other parser is tried.
TEST(CmdProcessorTest, FiresTheFirstMatchOfTheRightKindOnly)
{
    struct Case {
        std::string input;
        bool matched;
        std::vector<std::string> fired;
    };
    // For e, both Exit and E match, and Exit was added first, so ShowFullId does not fire. For 2,
    // the entry fires and not Back. The t in Exit is not its first letter, so it selects nothing.
    const std::vector<Case> cases = {
        {"e", true, {"Exit"}},         {"E", true, {"Exit"}},          {"2", true, {"ItemSelected(1)"}},
        {"3", false, {}},              {"t", false, {}},               {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RecordingMachine<> machine;
        CmdProcessor<RecordingMachine<>> processor(machine);
        processor.addSelectionCmd(Event::ItemSelected{0}, "1", "");
        processor.addSelectionCmd(Event::ItemSelected{1}, "2", "");
        // "2" as a command text is never offered a number.
        processor.addCmd(Cmd<Event::Back>{"2", ""});
        processor.addCmd(Cmd<Event::Exit>{"Exit", ""});
        processor.addCmd(Cmd<Event::ShowFullId>{"E", ""});

        EXPECT_EQ(processor.triggerEvent(c.input), c.matched);
        EXPECT_EQ(machine.fired(), c.fired);
    }
}

} // namespace
