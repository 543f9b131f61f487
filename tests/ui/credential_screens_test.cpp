/*
 * Runs the credential screens on scripted input and compares the whole output, and the events
 * fired, with what is written here. The helpers at the top build machines that hold a chosen
 * credential list; the strings after them spell out the expected screens. The case functions join
 * a screen string with the replies expected for the typed lines, in the order typed, and the
 * suites at the end run the rows through ScreenTest.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen_test.h"

namespace {

FakeCredential makeCredential(std::string rpId, std::string userName, std::string displayName,
                              std::vector<unsigned char> credentialId)
{
    // The struct takes the ID first and the function takes it last. The three names share one
    // type, so a swap among them would still compile.
    return {nullptr, {std::move(credentialId), std::move(rpId), std::move(userName), std::move(displayName)}};
}

RecordingMachine<> withCredentials(std::vector<FakeCredential> credentials)
{
    RecordingMachine<> machine;
    machine.credList = std::move(credentials);
    return machine;
}

RecordingMachine<> twoCredentials()
{
    return withCredentials({
        makeCredential("example.com", "alice", "Alice Liddell",
                       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}),
        makeCredential("login.example.org", "bob", "", {0xAB, 0xCD, 0xEF, 0x01}),
    });
}

// IDs too short to abbreviate, and the shortest that can be.
RecordingMachine<> shortIdCredentials()
{
    // The IDs make 0, 2, 4 and 6 hex digits. An abbreviation takes the first three and last three
    // digits, so 0A is shown as it is, 0A1B gives 0A1...A1B with two digits in both halves, and
    // 0A1B2C gives 0A1...B2C with none shared.
    return withCredentials({
        makeCredential("a.example", "", "", {}),
        makeCredential("b.example", "", "", {0x0A}),
        makeCredential("c.example", "", "", {0x0A, 0x1B}),
        makeCredential("d.example", "", "", {0x0A, 0x1B, 0x2C}),
    });
}

const std::string listHeader = "Enter a number from the list of credentials to delete:\n\n";
const std::string abbreviatedListFooter = "\n"
                                          "Enter: [F] to display full credential ID values\n"
                                          "Enter: [B] to get back to PlovrinMFA list\n"
                                          "Enter: [E] to exit\n"
                                          "\n"
                                          "\n";

const std::string abbreviatedList =
    listHeader + "[1] RP ID: example.com; Username: alice; Display Name: Alice Liddell; Credential ID: 000...E0F\n"
                 "[2] RP ID: login.example.org; Username: bob; Display Name: ; Credential ID: ABC...F01\n" +
                 abbreviatedListFooter;

const std::string fullList = listHeader +
                             "[1] RP ID: example.com; Username: alice; Display Name: Alice Liddell; "
                             "Credential ID: 000102030405060708090A0B0C0D0E0F\n"
                             "[2] RP ID: login.example.org; Username: bob; Display Name: ; Credential ID: ABCDEF01\n"
                             "\n"
                             "Enter: [B] to get back to PlovrinMFA list\n"
                             "Enter: [E] to exit\n"
                             "\n"
                             "\n";

const std::string abbreviatedShortIds = listHeader + "[1] RP ID: a.example; Username: ; Display Name: ; Credential ID: \n"
                                                     "[2] RP ID: b.example; Username: ; Display Name: ; Credential ID: 0A\n"
                                                     "[3] RP ID: c.example; Username: ; Display Name: ; Credential ID: 0A1...A1B\n"
                                                     "[4] RP ID: d.example; Username: ; Display Name: ; Credential ID: 0A1...B2C\n" +
                                                     abbreviatedListFooter;

const std::string fullShortIds = listHeader + "[1] RP ID: a.example; Username: ; Display Name: ; Credential ID: \n"
                                              "[2] RP ID: b.example; Username: ; Display Name: ; Credential ID: 0A\n"
                                              "[3] RP ID: c.example; Username: ; Display Name: ; Credential ID: 0A1B\n"
                                              "[4] RP ID: d.example; Username: ; Display Name: ; Credential ID: 0A1B2C\n"
                                              "\n"
                                              "Enter: [B] to get back to PlovrinMFA list\n"
                                              "Enter: [E] to exit\n"
                                              "\n"
                                              "\n";

const std::string emptyList = "No credential detected on the selected device.\n"
                              "\n"
                              "Enter: [B] to get back to PlovrinMFA list\n"
                              "Enter: [E] to exit\n"
                              "\n"
                              "\n";

const std::string deletionReport = "The selected credential was deleted successfully.\n"
                                   "\n"
                                   "Enter: [A] to get back to the list of credentials\n"
                                   "Enter: [B] to get back to PlovrinMFA list\n"
                                   "Enter: [E] to exit\n"
                                   "\n"
                                   "\n";

// Starts with the prompt's own text, since the typed number is not part of the output and the
// message follows on the same line.
const std::string invalidCredential = "Enter: Invalid credential number entered.\n\n";

// The names come from the key, which took them from a website: nothing in
// them reaches the terminal as a control function, each credential stays one
// line, and printable text of any script shows as it is.
RecordingMachine<> hostileCredentials()
{
    // The bytes are an escape sequence that sets the title, one that clears the screen, a carriage
    // return, the right-to-left override U+202E, the control U+009B, a line end before a forged
    // second entry, and 0xFF, which is never valid UTF-8. The literals are split after \xae and
    // \x9b because a hex escape takes every hex digit that follows, and e, 3 and 1 are hex digits.
    return withCredentials({
        makeCredential("\x1b]0;owned\x07\x1b[2Jexample.com", "bob\rThe selected credential was deleted successfully.",
                       "\xe2\x80\xae" "evil\xc2\x9b" "31m\n[2] RP ID: fake\xff", {0x0A, 0x1B, 0x2C}),
        makeCredential("example.com", "Zo\xc3\xab", "\xe5\xb1\xb1\xe7\x94\xb0", {0x3D, 0x4E, 0x5F}),
    });
}

const std::string hostileList =
    listHeader +
    "[1] RP ID: \\x1b]0;owned\\x07\\x1b[2Jexample.com; "
    "Username: bob\\x0dThe selected credential was deleted successfully.; "
    "Display Name: \\u202eevil\\u009b31m\\x0a[2] RP ID: fake\\xff; Credential ID: 0A1...B2C\n"
    "[2] RP ID: example.com; Username: Zo\xc3\xab; Display Name: \xe5\xb1\xb1\xe7\x94\xb0; Credential ID: 3D4...E5F\n" +
    abbreviatedListFooter;

std::vector<ScreenCase> abbreviatedListCases()
{
    const auto show = showScreen<TestInteractor::CredentialSelectionInteraction>();
    const RecordingMachine<> two = twoCredentials();
    // Shown numbers start at 1 and events at 0, so 2 fires ItemSelected(1). 01 is refused like 3
    // and 0, giving three messages before 1 is accepted. In EndOfInputExits the empty line brings
    // the prompt back, and the end of input after it fires Exit.
    return {
        {"Second", show, two, "2\n", abbreviatedList + matched, {"ItemSelected(1)"}},
        {"NumbersOutsideTheListOrWithLeadingZeros", show, two, "3\n0\n01\n1\n",
         abbreviatedList + invalidCredential + invalidCredential + invalidCredential + matched, {"ItemSelected(0)"}},
        {"FullIdsLowerCase", show, two, "f\n", abbreviatedList + matched, {"ShowFullId"}},
        {"FullIdsUpperCase", show, two, "F\n", abbreviatedList + matched, {"ShowFullId"}},
        {"Back", show, two, "b\n", abbreviatedList + matched, {"Back"}},
        {"UpdateBelongsToTheKeyList", show, two, "u\nE\n", abbreviatedList + wrongCommand + matched, {"Exit"}},
        {"EndOfInputExits", show, two, "\n", abbreviatedList + prompt + "Enter: \n", {"Exit"}},
        {"ShortIds", show, shortIdCredentials(), "4\n", abbreviatedShortIds + matched, {"ItemSelected(3)"}},
        {"HostileNamesShownEscapedOnOneLineEach", show, hostileCredentials(), "3\n2\n",
         hostileList + invalidCredential + matched, {"ItemSelected(1)"}},
    };
}

std::vector<ScreenCase> fullListCases()
{
    const auto show = showScreen<TestInteractor::CredentialFullInformationInteraction>();
    const RecordingMachine<> two = twoCredentials();
    // f is a wrong command here, as this screen has no letter for the abbreviated list. ShortIds
    // picks the credential with the empty ID, which can be selected like the others.
    return {
        {"Second", show, two, "2\n", fullList + matched, {"ItemSelected(1)"}},
        {"NumbersOutsideTheList", show, two, "3\n1\n", fullList + invalidCredential + matched, {"ItemSelected(0)"}},
        {"NoWayToTheAbbreviatedList", show, two, "f\nB\n", fullList + wrongCommand + matched, {"Back"}},
        {"Exit", show, two, "e\n", fullList + matched, {"Exit"}},
        {"ShortIds", show, shortIdCredentials(), "1\n", fullShortIds + matched, {"ItemSelected(0)"}},
    };
}

std::vector<ScreenCase> emptyListCases()
{
    const auto show = showScreen<TestInteractor::EmptyCredListInteraction>();
    const RecordingMachine<> none = withCredentials({});
    // With no entries a number is answered by the prompt alone, neither as an invalid credential
    // nor as a wrong command, while f is a wrong command. The input of the last row is empty, so
    // the screen prompts once before it exits.
    return {
        {"Back", show, none, "b\n", emptyList + matched, {"Back"}},
        {"NumbersBringThePromptBack", show, none, "1\nf\nE\n", emptyList + prompt + wrongCommand + matched, {"Exit"}},
        {"EndOfInputExits", show, none, "", emptyList + "Enter: \n", {"Exit"}},
    };
}

std::vector<ScreenCase> deletionReportCases()
{
    const auto show = showScreen<TestInteractor::DeleteCredentialReportInteraction>();
    const RecordingMachine<> two = twoCredentials();
    // The machine still holds two credentials, yet 1 selects none: this screen has no entries.
    // Going back to the credentials fires CredentialDeleted, while B fires Back.
    return {
        {"BackToTheCredentials", show, two, "a\n", deletionReport + matched, {"CredentialDeleted"}},
        {"BackToTheCredentialsUpperCase", show, two, "A\n", deletionReport + matched, {"CredentialDeleted"}},
        {"BackToTheKeys", show, two, "B\n", deletionReport + matched, {"Back"}},
        {"NumbersBringThePromptBack", show, two, "1\ne\n", deletionReport + prompt + matched, {"Exit"}},
        {"EndOfInputExits", show, two, "", deletionReport + "Enter: \n", {"Exit"}},
    };
}

// The suite prefix keeps the tests apart, so row names such as Back and EndOfInputExits may recur
// between lists; within one list GoogleTest requires test names to be unique.
INSTANTIATE_TEST_SUITE_P(AbbreviatedCredentialList, ScreenTest, ::testing::ValuesIn(abbreviatedListCases()),
                         screenCaseName);
INSTANTIATE_TEST_SUITE_P(FullCredentialList, ScreenTest, ::testing::ValuesIn(fullListCases()), screenCaseName);
INSTANTIATE_TEST_SUITE_P(EmptyCredentialList, ScreenTest, ::testing::ValuesIn(emptyListCases()), screenCaseName);
INSTANTIATE_TEST_SUITE_P(DeletionReport, ScreenTest, ::testing::ValuesIn(deletionReportCases()), screenCaseName);

} // namespace
