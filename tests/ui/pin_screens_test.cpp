#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen_test.h"

namespace {

// The key at index 1 is the active one.
RecordingMachine<> activeKeyWithAttemptsLeft(std::optional<int> attemptsLeft)
{
    RecordingMachine<> machine;
    machine.deviceList = {{FakeDevice{}, FakeDevice{}}};
    machine.deviceList->at(0).attemptsLeft = 99;
    machine.deviceList->at(1).attemptsLeft = attemptsLeft;
    machine.activeDevice = 1;
    return machine;
}

const std::string retryCommands = "Enter: [T] to try again\n"
                                  "Enter: [B] to get back to PlovrinMFA list\n"
                                  "Enter: [E] to exit\n"
                                  "\n"
                                  "\n";

const std::string authBlocked = "An incorrect PIN was entered 3 times in a row. To continue, reconnect your device and "
                                "start from the beginning.";

const std::string failureScreen = authBlocked + "\n"
                                                "\n"
                                                "Enter: [B] to get back to PlovrinMFA list\n"
                                                "Enter: [E] to exit\n"
                                                "\n"
                                                "\n";

std::vector<ScreenCase> retryCases()
{
    const auto show = showScreen<TestInteractor::RetryInteraction>();
    const RecordingMachine<> two = activeKeyWithAttemptsLeft(2);
    return {
        {"SevenAttempts", show, activeKeyWithAttemptsLeft(7), "t\n",
         "Incorrect PIN! 7 attempts left.\n\n" + retryCommands + matched, {"TriedAgain"}},
        {"TwoAttempts", show, two, "T\n", "Incorrect PIN! 2 attempts left.\n\n" + retryCommands + matched,
         {"TriedAgain"}},
        {"OneAttempt", show, activeKeyWithAttemptsLeft(1), "b\n",
         "Incorrect PIN! 1 attempt left.\n\n" + retryCommands + matched, {"Back"}},
        {"NoAttempt", show, activeKeyWithAttemptsLeft(0), "E\n",
         "Incorrect PIN! 0 attempt left.\n\n" + retryCommands + matched, {"Exit"}},
        {"NumbersBringThePromptBack", show, two, "1\ntry\nt\n",
         "Incorrect PIN! 2 attempts left.\n\n" + retryCommands + prompt + wrongCommand + matched, {"TriedAgain"}},
        {"EndOfInputExits", show, two, "", "Incorrect PIN! 2 attempts left.\n\n" + retryCommands + "Enter: \n",
         {"Exit"}},
    };
}

std::vector<ScreenCase> failureCases()
{
    const auto show = showScreen<TestInteractor::PinFailedInteraction>(Event::AuthentificationFailed{authBlocked});
    const RecordingMachine<> machine = activeKeyWithAttemptsLeft(0);
    return {
        {"Back", show, machine, "b\n", failureScreen + matched, {"Back"}},
        {"NoTryAgainHere", show, machine, "t\n1\ne\n", failureScreen + wrongCommand + prompt + matched, {"Exit"}},
        {"EndOfInputExits", show, machine, "", failureScreen + "Enter: \n", {"Exit"}},
    };
}

// The whole line goes to the key as typed, unless no key could hold it as a
// PIN (4 characters at least, 63 bytes at most; a line of any length) or a key
// would take only the part before a zero byte in it.
std::vector<ScreenCase> pinPromptCases()
{
    using namespace std::string_literals;
    const auto listing = showScreen<TestInteractor::EnumPinEnterInteraction>();
    const auto deletion = showScreen<TestInteractor::DeletePinEnterInteraction>();
    const RecordingMachine<> machine;
    const std::string listingPrompt = "Enter device pin: ";
    const std::string deletionPrompt = "Enter device PIN to confirm credential deletion: ";
    const std::string refused = "\nA PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.\n\n";
    const std::string zeroByte = "\nA PIN cannot hold a zero byte (Ctrl-@). Nothing was sent to the key.\n\n";
    const std::string longest(63, '7');
    return {
        {"TooShortAsksAgain", listing, machine, "123\n123456\n", listingPrompt + refused + listingPrompt + "\n",
         {"PinEntered(123456)"}},
        {"TooLongAsksAgain", deletion, machine, longest + "8\n" + longest + "\n",
         deletionPrompt + refused + deletionPrompt + "\n", {"PinEntered(" + longest + ")"}},
        // Characters, not bytes, make the least: "Zoë" is 4 bytes but 3 characters.
        {"CharactersCount", listing, machine, "Zo\xc3\xab\nZo\xc3\xab!\n",
         listingPrompt + refused + listingPrompt + "\n", {"PinEntered(Zo\xc3\xab!)"}},
        {"BlanksAreCharacters", listing, machine, "    \n", listingPrompt + "\n", {"PinEntered(    )"}},
        {"EndOfInputAfterARefusal", listing, machine, "12\n", listingPrompt + refused + listingPrompt + "\n", {}},
        {"ZeroByteAsksAgain", listing, machine, "12\0"s "34\n123456\0zz\n123456\n",
         listingPrompt + zeroByte + listingPrompt + zeroByte + listingPrompt + "\n", {"PinEntered(123456)"}},
        {"ZeroByteAtDeletion", deletion, machine, "\0"s "123456\n123456\n",
         deletionPrompt + zeroByte + deletionPrompt + "\n", {"PinEntered(123456)"}},
        {"Listing", listing, machine, "123456\n", listingPrompt + "\n", {"PinEntered(123456)"}},
        {"Deletion", deletion, machine, "123456\n", deletionPrompt + "\n", {"PinEntered(123456)"}},
        {"WholeLine", listing, machine, "\n  correct horse 1234\n", listingPrompt + "\n",
         {"PinEntered(  correct horse 1234)"}},
        // Nothing goes to the key: an empty PIN would cost an attempt.
        {"ListingAtEndOfInput", listing, machine, "", listingPrompt + "\n", {}},
        {"DeletionAtEndOfInput", deletion, machine, "\n\r\n\n", deletionPrompt + "\n", {}},
    };
}

INSTANTIATE_TEST_SUITE_P(WrongPin, ScreenTest, ::testing::ValuesIn(retryCases()), screenCaseName);
INSTANTIATE_TEST_SUITE_P(PinFailure, ScreenTest, ::testing::ValuesIn(failureCases()), screenCaseName);
INSTANTIATE_TEST_SUITE_P(PinPrompt, ScreenTest, ::testing::ValuesIn(pinPromptCases()), screenCaseName);

// A key that cannot be asked for its attempts (pulled out, say) ends the
// screen before it shows anything or fires an event; the machine deals with it.
TEST(WrongPinTest, AKeyThatCannotBeAskedEndsTheScreenSilently)
{
    RecordingMachine<> machine = activeKeyWithAttemptsLeft(std::nullopt);
    resetConsole("t\n");
    TestInteractor::RetryInteraction<RecordingMachine<>> screen(machine);

    EXPECT_THROW(screen.startInteraction(), std::runtime_error);
    EXPECT_EQ(printedText(), "");
    EXPECT_TRUE(machine.events.empty());
}

// A line of any length gets the length answer; a megabyte is made here, not
// among the cases above, which every test process builds.
TEST(PinPromptTest, ALineOfAnyLengthIsRefused)
{
    RecordingMachine<> machine;
    resetConsole(std::string(1 << 20, '7') + "\n123456\n");
    TestInteractor::EnumPinEnterInteraction<RecordingMachine<>> screen(machine);
    screen.startInteraction();

    EXPECT_EQ(printedText(), "Enter device pin: \nA PIN has 4 to 63 characters (63 bytes at most). Nothing was sent "
                             "to the key.\n\nEnter device pin: \n");
    EXPECT_EQ(machine.fired(), std::vector<std::string>{"PinEntered(123456)"});
    resetConsole({});
}

// The PIN's line break is consumed: the next line is the next prompt's.
TEST(PinPromptTest, LeavesTheLinesAfterThePinForTheNextScreen)
{
    RecordingMachine<> machine;
    resetConsole("4711 and more\nE\n");
    TestInteractor::EnumPinEnterInteraction<RecordingMachine<>> screen(machine);
    screen.startInteraction();

    EXPECT_EQ(machine.fired(), std::vector<std::string>{"PinEntered(4711 and more)"});
    EXPECT_EQ(unreadInput(), "E\n");
}

} // namespace
