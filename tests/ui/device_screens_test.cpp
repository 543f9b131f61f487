/*
 * Checks the complete console text and the fired events of the key list screen and of its empty
 * variant. Two tables pair typed input with the expected output, and ScreenTest runs their cases;
 * the tests below them drive a screen directly. The expected text is put together as the list,
 * printed once, followed by one piece for each line typed. Numbers on screen count from one while
 * ItemSelected counts from zero, so an expected index is one less than the number typed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen_test.h"

namespace {

using Status = Fido::Device::Status;

// A key listed with `listedStatus`; asked now, it would not answer.
FakeDevice makeDevice(std::string product, std::uint64_t fwversion, std::uint64_t serial, std::string aaguid,
                      Status listedStatus)
{
    FakeDevice device;
    device.info.product = std::move(product);
    device.info.manufacturer = "Zelva"; // never shown
    device.info.fwversion = fwversion;
    device.info.serial = serial;
    device.info.aaguid = std::move(aaguid);
    device.listedStatus = listedStatus;
    // getStatus() would return this instead of the listed status, so the two sources can be told
    // apart.
    device.status = Status::UnknownError;
    return device;
}

// Besides an ordinary key, the list holds the edges of what can be shown: a key whose numbers are
// zero and whose AAGUID is empty, and one with the largest 64-bit serial number, which would come
// out as -1 if it were printed as signed. The last key's status is cast from 7 and is expected to
// have no text.
RecordingMachine<> threeKeys()
{
    RecordingMachine<> machine;
    machine.deviceList = {{
        makeDevice("PlovrinMFA v1", 6, 1234567, "0123456789abcdef0123456789abcdef", Status::Ok),
        makeDevice("PlovrinMFA v1", 0, 0, "", Status::PinNotSet),
        makeDevice("Virtual PCD 00 00", 7, 18446744073709551615u, "ffffffffffffffffffffffffffffffff",
                   static_cast<Status>(7)),
    }};
    return machine;
}

// A field without a value keeps its label and separators: the second key shows "AAGUID: ;", and
// the third key's line ends in "; " because its status has no text. The blank lines at the end
// belong to the list, before the first prompt.
const std::string keyList = "Enter a number to select device from connected PlovrinMFA list:\n"
                            "\n"
                            "[1] Name: PlovrinMFA v1; Firmware version: 6; Serial number: 1234567; "
                            "AAGUID: 0123456789abcdef0123456789abcdef; Ok\n"
                            "[2] Name: PlovrinMFA v1; Firmware version: 0; Serial number: 0; AAGUID: ; PIN not set\n"
                            "[3] Name: Virtual PCD 00 00; Firmware version: 7; Serial number: 18446744073709551615; "
                            "AAGUID: ffffffffffffffffffffffffffffffff; \n"
                            "\n"
                            "Enter: [U] to update PlovrinMFA list\n"
                            "Enter: [E] to exit\n"
                            "\n"
                            "\n";

// The command block is the same as under a filled list, but no line here asks for a number.
const std::string emptyKeyList = "PlovrinMFA list is empty.\n"
                                 "\n"
                                 "Enter: [U] to update PlovrinMFA list\n"
                                 "Enter: [E] to exit\n"
                                 "\n"
                                 "\n";

// Both texts start with the prompt, since the answer to a line follows it directly: the line break
// the user types is input and not part of the printed text. The first ends with a blank line, the
// second does not.
const std::string invalidDevice = "Enter: Invalid device number entered.\n\n";
const std::string tooLong = "Enter: A wrong command entered.\n";

// A key's name comes from the key (its USB product string) or from its
// reader: nothing in it reaches the terminal as a control function, and its
// entry stays one line. The manufacturer string is not shown at all.
RecordingMachine<> hostileKey()
{
    RecordingMachine<> machine;
    // The name holds escape sequences, a line break followed by a made-up second entry, a
    // right-to-left override (U+202E) and a lone byte that is not valid UTF-8. The literal is
    // split before "fake" because a hex escape takes every hex digit after it: "\xaefa" would be
    // read as one character.
    machine.deviceList = {{makeDevice("\x1b]52;c;ZXZpbA==\x07PlovrinMFA\r\n[2] Name: \xe2\x80\xae" "fake\x9b",
                                      6, 1234567, "0123456789abcdef0123456789abcdef", Status::Ok)}};
    machine.deviceList->front().info.manufacturer = "\x1b[2J";
    return machine;
}

const std::string hostileKeyList = "Enter a number to select device from connected PlovrinMFA list:\n"
                                   "\n"
                                   "[1] Name: \\x1b]52;c;ZXZpbA==\\x07PlovrinMFA\\x0d\\x0a[2] Name: \\u202efake\\x9b; "
                                   "Firmware version: 6; Serial number: 1234567; AAGUID: 0123456789abcdef0123456789abcdef; Ok\n"
                                   "\n"
                                   "Enter: [U] to update PlovrinMFA list\n"
                                   "Enter: [E] to exit\n"
                                   "\n"
                                   "\n";

std::vector<ScreenCase> keyListCases()
{
    const auto show = showScreen<TestInteractor::DeviceSelectionInteraction>();
    const RecordingMachine<> keys = threeKeys();
    // Each case gives its name, screen, machine, typed input, printed text and fired events. In
    // EndOfInputAfterUnmatchedLines, "x" gets wrongCommand, the empty line only the prompt, and
    // the ten digits tooLong although no line break ends them; the end of input is then met at a
    // prompt of its own, which is closed with a line break before Exit fires.
    return {
        {"FirstKey", show, keys, "1\n", keyList + matched, {"ItemSelected(0)"}},
        {"LastKey", show, keys, "3\n", keyList + matched, {"ItemSelected(2)"}},
        {"UpdateLowerCase", show, keys, "u\n", keyList + matched, {"Back"}},
        {"UpdateUpperCase", show, keys, "U\n", keyList + matched, {"Back"}},
        {"ExitLowerCase", show, keys, "e\n", keyList + matched, {"Exit"}},
        {"ExitUpperCase", show, keys, "E\n", keyList + matched, {"Exit"}},
        {"NumbersOutsideTheListOrWithLeadingZeros", show, keys, "0\n4\n02\n2\n",
         keyList + invalidDevice + invalidDevice + invalidDevice + matched, {"ItemSelected(1)"}},
        {"NineCharactersAreReadAsOneLine", show, keys, "000000001\ne\n", keyList + invalidDevice + matched, {"Exit"}},
        // If the rest of the long line were read, its "E" would end the dialogue.
        {"TenCharactersAreDiscardedWhole", show, keys, "uuuuuuuuuE\nu\n", keyList + tooLong + matched, {"Back"}},
        {"LongLinesAreDiscardedWhole", show, keys, "1111111111111111111111111111112\n3\n", keyList + tooLong + matched,
         {"ItemSelected(2)"}},
        {"TextsThatAreNoCommand", show, keys, "exit\nEx\n e\ne \n+1\n1.\nB\nF\nu\n",
         keyList + wrongCommand + wrongCommand + wrongCommand + wrongCommand + wrongCommand + wrongCommand +
             wrongCommand + wrongCommand + matched,
         {"Back"}},
        {"EmptyLinesOnlyRepeatThePrompt", show, keys, "\n\n2\n", keyList + prompt + prompt + matched,
         {"ItemSelected(1)"}},
        {"LastLineWithoutLineBreak", show, keys, "2", keyList + matched, {"ItemSelected(1)"}},
        {"EndOfInputExits", show, keys, "", keyList + "Enter: \n", {"Exit"}},
        {"EndOfInputAfterUnmatchedLines", show, keys, "x\n\n0123456789",
         keyList + wrongCommand + prompt + tooLong + "Enter: \n", {"Exit"}},
        {"HostileNameShownEscapedOnOneLine", show, hostileKey(), "2\n1\n", hostileKeyList + invalidDevice + matched,
         {"ItemSelected(0)"}},
    };
}

std::vector<ScreenCase> emptyKeyListCases()
{
    const auto show = showScreen<TestInteractor::EmptyDeviceListInteraction>();
    // No device list is set on this machine, unlike one that holds keys.
    const RecordingMachine<> none;
    return {
        {"Update", show, none, "u\n", emptyKeyList + matched, {"Back"}},
        {"Exit", show, none, "E\n", emptyKeyList + matched, {"Exit"}},
        // No numbers here: no message. "B" belongs to other screens.
        {"NumbersAndOtherCommandsAreRejected", show, none, "1\nB\nU\n", emptyKeyList + prompt + wrongCommand + matched,
         {"Back"}},
        {"EndOfInputExits", show, none, "", emptyKeyList + "Enter: \n", {"Exit"}},
    };
}

// GoogleTest evaluates the case lists when it registers the tests, not during static
// initialisation, so the strings they join are ready by then. The prefixes keep apart case names
// that both tables use, such as EndOfInputExits.
INSTANTIATE_TEST_SUITE_P(KeyList, ScreenTest, ::testing::ValuesIn(keyListCases()), screenCaseName);
INSTANTIATE_TEST_SUITE_P(EmptyKeyList, ScreenTest, ::testing::ValuesIn(emptyKeyListCases()), screenCaseName);

// With twelve keys a single digit is a whole number: "1" is the first key,
// never the tenth to twelfth.
TEST(KeyListTest, OneDigitNeverSelectsATwoDigitEntry)
{
    struct Choice {
        std::string typed;
        std::string printedAfterList;
        std::vector<std::string> fired;
    };
    // A screen that acted on the first digit would fire ItemSelected(0) for "10" and "12". "13" is
    // one past the end, so it is refused and the "9" after it selects index 8.
    const std::vector<Choice> choices = {
        {"1\n", matched, {"ItemSelected(0)"}},
        {"10\n", matched, {"ItemSelected(9)"}},
        {"12\n", matched, {"ItemSelected(11)"}},
        {"13\n9\n", invalidDevice + matched, {"ItemSelected(8)"}},
    };
    RecordingMachine<> twelveKeys;
    std::string expectedList = "Enter a number to select device from connected PlovrinMFA list:\n\n";
    // The list has to exist before keys can be added through the pointer syntax below.
    twelveKeys.deviceList.emplace();
    for (int number = 1; number <= 12; ++number) {
        // The serial number equals the position, so an entry that is out of order or repeated
        // changes the text.
        twelveKeys.deviceList->push_back(makeDevice("PlovrinMFA v1", 6, number, "", Status::Ok));
        expectedList += "[" + std::to_string(number) + "] Name: PlovrinMFA v1; Firmware version: 6; Serial number: " +
                        std::to_string(number) + "; AAGUID: ; Ok\n";
    }
    expectedList += "\nEnter: [U] to update PlovrinMFA list\nEnter: [E] to exit\n\n\n";

    for (const Choice& choice : choices) {
        SCOPED_TRACE(choice.typed);
        // Every choice starts from a copy that has fired nothing, so events of an earlier choice
        // cannot count for a later one.
        RecordingMachine<> machine = twelveKeys;
        // The input must be in place before startInteraction() reads it, and the text compared
        // below has to be this choice's alone.
        resetConsole(choice.typed);
        TestInteractor::DeviceSelectionInteraction<RecordingMachine<>> screen(machine);
        screen.startInteraction();
        EXPECT_EQ(printedText(), expectedList + choice.printedAfterList);
        EXPECT_EQ(machine.fired(), choice.fired);
    }
}

// The list shows the status each key was listed with, which the enumeration
// just before it read: no key is asked again, however often the prompt repeats.
TEST(KeyListTest, AsksNoKeyForItsStatus)
{
    RecordingMachine<> machine = threeKeys();
    // One line each for a wrong command, a number outside the list and an empty line, so the
    // prompt repeats three times before the exit.
    resetConsole("x\n0\n\nE\n");
    TestInteractor::DeviceSelectionInteraction<RecordingMachine<>> screen(machine);
    screen.startInteraction();

    for (const FakeDevice& key : *machine.deviceList)
        EXPECT_EQ(key.statusQueries, 0);
}

} // namespace
