/*
 * Checks the dialogue's state machine against scripted events: which state it reaches, what it ran
 * on the way and what it printed. Tests drive it in two ways. With an empty script, entries fire
 * nothing and the test sends events from outside, usually along a path built by Paths. With a
 * filled script, the dialogue runs inside start(), so the script has to be in place before that
 * call. Script, log and output sit in the one shared dialogue(), which the fixture empties around
 * each test.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_dialogue.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = Fido::Device::Status;
using DevicesFound = Event::FinishedDeviceEnumeration_<FakeDevice>;
using CredentialsFound = Event::SuccessfulCredEnumeration_<FakeCredential>;

// The device keeps the address of the log member, not of its contents. Assigning `dialogue() = {}`
// empties that vector in place, so devices made before a reset still log to the right place.
// rowCases() depends on this: its keys are made once, while the dialogue is reset for each row.
FakeDevice makeDevice(std::uint64_t serial, Status status = Status::Ok)
{
    FakeDevice device;
    device.info.serial = serial;
    device.status = status;
    // The machine's status queries go into the dialogue's log, in order.
    device.queryLog = &dialogue().log;
    return device;
}

template <class E>
Step fire(E event)
{
    // The event is captured by value, because the step usually runs long after the expression that
    // built it has ended, and a step may be played more than once.
    return [event](ScriptedMachine& machine) { machine.process_event(event); };
}

class MachineTest : public ::testing::Test {
protected:
    // The dialogue is a static shared by the tests of this program. A step left unplayed, as in
    // the test where an entry throws, would otherwise be played by the next test's first
    // enumeration.
    void SetUp() override { dialogue() = {}; }
    void TearDown() override { dialogue() = {}; }

    // Drives the machine from outside: with no script, every state stops
    // after its entry, so each step is one transition.
    void drive(ScriptedMachine& machine, const std::vector<Step>& steps)
    {
        for (const Step& step : steps)
            step(machine);
    }
};

// ---- Every row of the transition table --------------------------------------

FakeCredential makeCredential(FakeDevice& device, std::string rpId)
{
    // The credential holds only a pointer, so `device` has to outlive it. Callers pass the key
    // stored in the machine's list, not a local copy.
    FakeCredential credential{&device, {}};
    credential.info.rpId = std::move(rpId);
    return credential;
}

// Paths from start() to each source state, over one key in the given state.
struct Paths {
    // The status decides what selecting the key leads to. With Ok the device check ends at the PIN
    // prompt; with PinBlocked the machine goes back to enumerating, so the paths from
    // pinEnterForCredEnum() onwards hold only for a key that is Ok.
    explicit Paths(Status status = Status::Ok)
        : key(makeDevice(1234567, status))
    {
    }

    std::vector<Step> emptyDeviceList() const { return {fire(DevicesFound{})}; }
    std::vector<Step> deviceSelection() const { return {fire(DevicesFound{{key}})}; }
    // Selecting the key runs the device check, which leads on by itself.
    std::vector<Step> pinEnterForCredEnum() const { return then(deviceSelection(), fire(Event::ItemSelected{0})); }
    // Each path extends the one before it by a single event. deleteCredential(), for example,
    // comes to six steps: keys found, key 0 selected, PIN 1234, two credentials found, credential
    // 1 selected, PIN 5678.
    std::vector<Step> getCredentials() const { return then(pinEnterForCredEnum(), fire(Event::PinEntered{"1234"})); }
    std::vector<Step> wrongPinCredEnum() const { return then(getCredentials(), fire(Event::WrongPinEntered{})); }
    std::vector<Step> authFail() const { return then(getCredentials(), fire(Event::AuthentificationFailed{"Why."})); }
    std::vector<Step> emptyCredentialList() const { return then(getCredentials(), fire(CredentialsFound{})); }
    std::vector<Step> credentialSelection() const
    {
        // A lambda instead of fire(), because the stored key has an address only once the machine
        // has handled DevicesFound. The lookup therefore has to wait until the step is played.
        return then(getCredentials(), [](ScriptedMachine& machine) {
            // The credentials refer to the stored key, as real ones do.
            auto& stored = machine.deviceList->at(0);
            // Two credentials, so that index 1 in the later paths is valid and can't be confused
            // with the key's index 0.
            machine.process_event(CredentialsFound{{makeCredential(stored, "a.example"), makeCredential(stored, "b.example")}});
        });
    }
    std::vector<Step> credentialFullInformation() const { return then(credentialSelection(), fire(Event::ShowFullId{})); }
    // The same event type that selected a key now selects a credential; the state it arrives in
    // decides which list the index refers to. Index 1 is "b.example".
    std::vector<Step> pinEnterForCredDelete() const { return then(credentialSelection(), fire(Event::ItemSelected{1})); }
    std::vector<Step> deleteCredential() const { return then(pinEnterForCredDelete(), fire(Event::PinEntered{"5678"})); }
    std::vector<Step> wrongPinCredDelete() const { return then(deleteCredential(), fire(Event::WrongPinEntered{})); }
    std::vector<Step> deleteCredentialReport() const
    {
        return then(deleteCredential(), fire(Event::SuccessfulCredDeletion{}));
    }

    // `steps` is taken by value and returned, so extending a path leaves the caller's own vector
    // as it was.
    static std::vector<Step> then(std::vector<Step> steps, Step last)
    {
        steps.push_back(std::move(last));
        return steps;
    }

    // rowCases() returns its steps after its Paths objects are gone, so a step must carry its own
    // copy of what it needs and not refer back to this member or to `this`.
    FakeDevice key;
};

// One row of the transition table as a test case. `row` serves only to label failures. `ran` and
// `printed` cover what happens after `event` is fired, not what the path to the source state
// logged or printed.
struct RowCase {
    int row;
    std::vector<Step> path;          // from start() to the source state
    std::string source;
    Step event;
    std::string target;              // current state once the machine is idle again
    std::vector<std::string> ran;    // what the transition ran, in order
    std::string printed;             // what the machine's actions printed
};

// The part after "@" in an expected log entry is the state current while the action runs, which is
// still the one being left. Entering DeviceSelection is thus logged as
// "DeviceSelectionScreen@EnumDevices". The "getStatus" entries have no such part, because the fake
// key writes them to the log directly and not through play().
std::vector<RowCase> rowCases()
{
    const Paths ok;
    // Used by row 10 only: the same selection as in row 7, but the check of a blocked key leads to
    // a new enumeration instead of the PIN prompt.
    const Paths blocked(Status::PinBlocked);
    // ActiveDevice and not DeviceSelection, although the cases start in the latter: the machine
    // passes through ActiveDevice during the check and shows the PIN screen on leaving it.
    const std::string pinScreen = "EnumPinScreen@ActiveDevice";
    const std::string selected = "Selected Device: 1234567\n\n";
    return {
        {1, {}, "EnumDevices", fire(DevicesFound{}), "EmptyDeviceList", {"EmptyDeviceListScreen@EnumDevices"}, ""},
        {2, {}, "EnumDevices", fire(DevicesFound{{ok.key}}), "DeviceSelection", {"DeviceSelectionScreen@EnumDevices"}, ""},
        {3, {}, "EnumDevices", fire(Event::UnknownError{"UnknownError"}), "Finish", {},
         "UnknownError: Programm will be closed.\n"},
        {4, ok.emptyDeviceList(), "EmptyDeviceList", fire(Event::Exit{}), "Finish", {}, ""},
        {5, ok.emptyDeviceList(), "EmptyDeviceList", fire(Event::Back{}), "EnumDevices", {"enumDevices@EmptyDeviceList"}, ""},
        {6, ok.deviceSelection(), "DeviceSelection", fire(Event::Back{}), "EnumDevices", {"enumDevices@DeviceSelection"}, ""},
        // Rows 7 and 11: the device check of a ready key leads to the PIN prompt.
        {7, ok.deviceSelection(), "DeviceSelection", fire(Event::ItemSelected{0}), "PinEnterForCredEnum",
         {"getStatus(1234567)", pinScreen}, selected},
        {8, ok.deviceSelection(), "DeviceSelection", fire(Event::Exit{}), "Finish", {}, ""},
        // Row 9 (ActiveDevice, Back) has no producer: see TwoEventsFiredInOneTransitionAreHandledInTheOrderFired.
        {10, blocked.deviceSelection(), "DeviceSelection", fire(Event::ItemSelected{0}), "EnumDevices",
         {"getStatus(1234567)", "enumDevices@ActiveDevice"}, "Selected Device: 1234567; PIN blocked\n\n"},
        {11, ok.deviceSelection(), "DeviceSelection", fire(Event::ItemSelected{0}), "PinEnterForCredEnum",
         {"getStatus(1234567)", pinScreen}, selected},
        {12, ok.pinEnterForCredEnum(), "PinEnterForCredEnum", fire(Event::PinEntered{"1234"}), "GetCredentials",
         {"enumCredentials(1234)@PinEnterForCredEnum"}, ""},
        {13, ok.getCredentials(), "GetCredentials", fire(CredentialsFound{}), "EmptyCredentialList",
         {"EmptyCredListScreen@GetCredentials"}, ""},
        {14, ok.getCredentials(), "GetCredentials",
         [](ScriptedMachine& machine) {
             // One credential is enough to take row 14; the empty list of row 13 leads to
             // EmptyCredentialList instead. The stored key is looked up when the step runs, since
             // its address is not known while this table is built.
             machine.process_event(CredentialsFound{{makeCredential(machine.deviceList->at(0), "a.example")}});
         },
         "CredentialSelection", {"CredentialSelectionScreen@GetCredentials"}, ""},
        {15, ok.getCredentials(), "GetCredentials", fire(Event::WrongPinEntered{}), "WrongPinCredEnum",
         {"RetryScreen@GetCredentials"}, ""},
        {16, ok.getCredentials(), "GetCredentials", fire(Event::AuthentificationFailed{"The PIN is blocked."}),
         "AuthFail", {"PinFailedScreen(The PIN is blocked.)@GetCredentials"}, ""},
        {17, ok.wrongPinCredEnum(), "WrongPinCredEnum", fire(Event::TriedAgain{}), "PinEnterForCredEnum",
         {"EnumPinScreen@WrongPinCredEnum"}, ""},
        {18, ok.wrongPinCredEnum(), "WrongPinCredEnum", fire(Event::Back{}), "EnumDevices", {"enumDevices@WrongPinCredEnum"}, ""},
        {19, ok.wrongPinCredEnum(), "WrongPinCredEnum", fire(Event::Exit{}), "Finish", {}, ""},
        {20, ok.authFail(), "AuthFail", fire(Event::Back{}), "EnumDevices", {"enumDevices@AuthFail"}, ""},
        {21, ok.authFail(), "AuthFail", fire(Event::Exit{}), "Finish", {}, ""},
        {22, ok.emptyCredentialList(), "EmptyCredentialList", fire(Event::Back{}), "EnumDevices",
         {"enumDevices@EmptyCredentialList"}, ""},
        {23, ok.emptyCredentialList(), "EmptyCredentialList", fire(Event::Exit{}), "Finish", {}, ""},
        {24, ok.credentialSelection(), "CredentialSelection", fire(Event::Back{}), "EnumDevices",
         {"enumDevices@CredentialSelection"}, ""},
        {25, ok.credentialSelection(), "CredentialSelection", fire(Event::ShowFullId{}), "CredentialFullInformation",
         {"CredentialFullInformationScreen@CredentialSelection"}, ""},
        {26, ok.credentialSelection(), "CredentialSelection", fire(Event::ItemSelected{1}), "PinEnterForCredDelete",
         {"DeletePinScreen@CredentialSelection"}, ""},
        {27, ok.credentialSelection(), "CredentialSelection", fire(Event::Exit{}), "Finish", {}, ""},
        {28, ok.credentialFullInformation(), "CredentialFullInformation", fire(Event::Back{}), "EnumDevices",
         {"enumDevices@CredentialFullInformation"}, ""},
        {29, ok.credentialFullInformation(), "CredentialFullInformation", fire(Event::ItemSelected{1}),
         "PinEnterForCredDelete", {"DeletePinScreen@CredentialFullInformation"}, ""},
        {30, ok.credentialFullInformation(), "CredentialFullInformation", fire(Event::Exit{}), "Finish", {}, ""},
        {31, ok.pinEnterForCredDelete(), "PinEnterForCredDelete", fire(Event::PinEntered{"5678"}), "DeleteCredential",
         {"deleteCredential(5678)@PinEnterForCredDelete"}, ""},
        {32, ok.deleteCredential(), "DeleteCredential", fire(Event::SuccessfulCredDeletion{}), "DeleteCredentialReport",
         {"DeleteCredentialReportScreen@DeleteCredential"}, ""},
        {33, ok.deleteCredential(), "DeleteCredential", fire(Event::WrongPinEntered{}), "WrongPinCredDelete",
         {"RetryScreen@DeleteCredential"}, ""},
        {34, ok.deleteCredential(), "DeleteCredential", fire(Event::AuthentificationFailed{"Unknown error."}), "AuthFail",
         {"PinFailedScreen(Unknown error.)@DeleteCredential"}, ""},
        {35, ok.wrongPinCredDelete(), "WrongPinCredDelete", fire(Event::TriedAgain{}), "PinEnterForCredDelete",
         {"DeletePinScreen@WrongPinCredDelete"}, ""},
        {36, ok.wrongPinCredDelete(), "WrongPinCredDelete", fire(Event::Back{}), "EnumDevices",
         {"enumDevices@WrongPinCredDelete"}, ""},
        {37, ok.wrongPinCredDelete(), "WrongPinCredDelete", fire(Event::Exit{}), "Finish", {}, ""},
        // "A" on the report checks the key again and asks the PIN again.
        {38, ok.deleteCredentialReport(), "DeleteCredentialReport", fire(Event::CredentialDeleted{}),
         "PinEnterForCredEnum", {"getStatus(1234567)", pinScreen}, selected},
        {39, ok.deleteCredentialReport(), "DeleteCredentialReport", fire(Event::Back{}), "EnumDevices",
         {"enumDevices@DeleteCredentialReport"}, ""},
        {40, ok.deleteCredentialReport(), "DeleteCredentialReport", fire(Event::Exit{}), "Finish", {}, ""},
    };
}

TEST_F(MachineTest, EveryRowLeadsFromItsSourceToItsTargetRunningItsAction)
{
    for (const RowCase& rowCase : rowCases()) {
        SCOPED_TRACE("row " + std::to_string(rowCase.row));
        // SetUp() runs once for the whole test, not once per row, so the log and output of the
        // previous row have to be cleared here. The script stays empty, which makes start() stop
        // in EnumDevices.
        dialogue() = {};
        ScriptedMachine machine;
        machine.start();
        drive(machine, rowCase.path);
        // Checked before the event is fired, so that a path that went astray is reported as such
        // and not as a wrong target. ASSERT_EQ leaves the test body, so the rows after a failing
        // path are not run.
        ASSERT_EQ(currentState(machine), rowCase.source);
        dialogue().output.str("");
        // The log is kept and only its length noted. For row 26 the path leaves six entries, from
        // "enumDevices@EnumDevices" to "CredentialSelectionScreen@GetCredentials", and `ran` is
        // then the seventh alone.
        const auto logBefore = dialogue().log.size();

        rowCase.event(machine);

        EXPECT_EQ(currentState(machine), rowCase.target);
        const std::vector<std::string> ran(dialogue().log.begin() + logBefore, dialogue().log.end());
        EXPECT_EQ(ran, rowCase.ran);
        EXPECT_EQ(dialogue().output.str(), rowCase.printed);
        machine.stop();
    }
}

TEST_F(MachineTest, RowsStoreTheListsAndTheChosenIndices)
{
    const Paths paths;
    ScriptedMachine machine;
    machine.start();
    // Entering EnumDevices stores nothing by itself; the lists and indices are filled by the
    // transitions that the later events cause.
    EXPECT_FALSE(machine.deviceList);
    EXPECT_FALSE(machine.activeDevice);
    EXPECT_FALSE(machine.credList);
    EXPECT_FALSE(machine.activeCred);

    drive(machine, paths.pinEnterForCredDelete());

    ASSERT_TRUE(machine.deviceList);
    ASSERT_EQ(machine.deviceList->size(), 1u);
    EXPECT_EQ(machine.deviceList->at(0).info.serial, 1234567u);
    EXPECT_EQ(machine.activeDevice, 0u);
    ASSERT_TRUE(machine.credList);
    ASSERT_EQ(machine.credList->size(), 2u);
    EXPECT_EQ(machine.credList->at(1).info.rpId, "b.example");
    // Compares addresses, not contents: the credential has to refer to the very key in the
    // machine's list, and an equal copy would fail here.
    EXPECT_EQ(machine.credList->at(1).device, &machine.deviceList->at(0));
    EXPECT_EQ(machine.activeCred, 1u);
}

// ---- Lists kept by the machine -----------------------------------------------

TEST_F(MachineTest, AnEmptyEnumerationKeepsTheStoredDeviceList)
{
    ScriptedMachine machine;
    machine.start();
    // Two keys are found and stored, Back starts a second enumeration, and that one finds nothing.
    // The machine moves to EmptyDeviceList, but the two keys of the first round remain.
    drive(machine, {fire(DevicesFound{{makeDevice(1), makeDevice(2)}}), fire(Event::Back{}), fire(DevicesFound{})});

    EXPECT_EQ(currentState(machine), "EmptyDeviceList");
    ASSERT_TRUE(machine.deviceList);
    ASSERT_EQ(machine.deviceList->size(), 2u);
    EXPECT_EQ(machine.deviceList->at(1).info.serial, 2u);

    // A list that isn't empty replaces the stored one and is not added to it: the size goes from 2
    // to 1, not to 3.
    drive(machine, {fire(Event::Back{}), fire(DevicesFound{{makeDevice(3)}})});
    ASSERT_EQ(machine.deviceList->size(), 1u);
    EXPECT_EQ(machine.deviceList->at(0).info.serial, 3u);
}

TEST_F(MachineTest, AnEmptyListingKeepsTheStoredCredentialList)
{
    const Paths paths;
    ScriptedMachine machine;
    machine.start();
    drive(machine, paths.deleteCredentialReport());
    // CredentialDeleted checks the key again and leads to the PIN prompt, and the PIN to a new
    // listing, which comes back empty. The two credentials from the first listing are still stored
    // afterwards, so neither the deletion nor the empty listing touches the list.
    drive(machine, {fire(Event::CredentialDeleted{}), fire(Event::PinEntered{"1234"}), fire(CredentialsFound{})});

    EXPECT_EQ(currentState(machine), "EmptyCredentialList");
    ASSERT_TRUE(machine.credList);
    EXPECT_EQ(machine.credList->size(), 2u);
}

// ---- Ordering of queued events -----------------------------------------------

TEST_F(MachineTest, AnEventFiredFromAnEntryIsHandledAfterTheEntryReturns)
{
    std::vector<std::string> seenAfterFiring;
    // The enumeration started by start() plays the first step, and the entry of DeviceSelection
    // plays the second.
    dialogue().script = {
        fire(DevicesFound{{makeDevice(1)}}),
        [&](ScriptedMachine& machine) {
            machine.process_event(Event::Exit{});
            seenAfterFiring.push_back(currentState(machine));
        },
    };
    ScriptedMachine machine;
    machine.start();

    // The enumeration's event is handled at once (nothing was running), the
    // screen's Exit only after its entry returned.
    EXPECT_THAT(dialogue().log, ElementsAre("enumDevices@EnumDevices", "DeviceSelectionScreen@EnumDevices"));
    // Had Exit been handled inside the nested process_event call, this would read "Finish".
    EXPECT_THAT(seenAfterFiring, ElementsAre("EnumDevices"));
    EXPECT_EQ(currentState(machine), "Finish");
}

TEST_F(MachineTest, TwoEventsFiredInOneTransitionAreHandledInTheOrderFired)
{
    // The four steps are used up by the first enumeration, the selection screen, the enumeration
    // that Back starts and the empty-list screen, in that order. The device check takes none,
    // because getStatus only writes to the log.
    dialogue().script = {
        fire(DevicesFound{{makeDevice(1)}}),
        [](ScriptedMachine& machine) {
            machine.process_event(Event::ItemSelected{0});
            machine.process_event(Event::Back{});
        },
        fire(DevicesFound{}),
        fire(Event::Exit{}),
    };
    ScriptedMachine machine;
    machine.start();

    // The device check runs for ItemSelected and queues DeviceChecked behind
    // Back. Back is handled while ActiveDevice is current (row 9) and starts a
    // new enumeration; DeviceChecked then finds no row and is dropped, so no
    // "Selected Device: " line is printed.
    EXPECT_THAT(dialogue().log, ElementsAre("enumDevices@EnumDevices", "DeviceSelectionScreen@EnumDevices",
                                            "getStatus(1)", "enumDevices@ActiveDevice",
                                            "EmptyDeviceListScreen@EnumDevices"));
    EXPECT_EQ(currentState(machine), "Finish");
    EXPECT_EQ(dialogue().output.str(), "");
}

TEST_F(MachineTest, TheDialogueRunsInsideStartWithoutGrowingTheStack)
{
    // Fifty rounds of "enumerate, back", then exit, all from scripted entries.
    // Each round records its frame's address, not a local's: a sanitizer may
    // keep locals in frames of its own, off the stack.
    std::vector<std::uintptr_t> frames;
    // Each round needs two steps, one for the enumeration and one for the screen it leads to. With
    // the closing pair below, the script holds 102 steps.
    for (int round = 0; round < 50; ++round) {
        dialogue().script.push_back(fire(DevicesFound{{makeDevice(round)}}));
        dialogue().script.push_back([&frames](ScriptedMachine& machine) {
            // Frame 0 is the frame of this lambda. Its address is kept as an integer, because it
            // is only compared later, when the frame no longer exists.
            frames.push_back(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
            machine.process_event(Event::Back{});
        });
    }
    dialogue().script.push_back(fire(DevicesFound{}));
    dialogue().script.push_back(fire(Event::Exit{}));

    ScriptedMachine machine;
    machine.start();

    EXPECT_EQ(currentState(machine), "Finish");
    EXPECT_TRUE(dialogue().script.empty());
    // If Back were handled by recursion, each round would run deeper than the one before and its
    // frame address would differ. Equal addresses from the second round on show that the depth
    // doesn't depend on the number of rounds.
    ASSERT_EQ(frames.size(), 50u);
    // The first round runs inside the first dispatch; every later one from
    // the same drain loop, at one depth.
    for (std::size_t i = 2; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], frames[1]) << "round " << i;
}

// ---- Silent behaviours -------------------------------------------------------

TEST_F(MachineTest, AnEventWithoutARowIsDroppedSilently)
{
    const Paths paths;
    ScriptedMachine machine;
    machine.start();
    drive(machine, paths.deviceSelection());
    // A copy of the whole log, so that the comparison below also catches a screen or status query
    // run by a stray event.
    const auto logBefore = dialogue().log;

    // These events all have rows, but in other states: TriedAgain after a wrong PIN, PinEntered at
    // a PIN prompt, DeviceChecked in ActiveDevice and CredentialDeleted on the report.
    for (const Step& stray : {fire(Event::TriedAgain{}), fire(Event::PinEntered{"1234"}), fire(Event::DeviceChecked{}),
                              fire(Event::CredentialDeleted{})})
        stray(machine);

    EXPECT_EQ(currentState(machine), "DeviceSelection");
    EXPECT_EQ(dialogue().log, logBefore);
    EXPECT_EQ(dialogue().output.str(), "");
    EXPECT_FALSE(machine.activeDevice);
}

TEST_F(MachineTest, FinishDropsEveryEvent)
{
    ScriptedMachine machine;
    machine.start();
    drive(machine, {fire(DevicesFound{}), fire(Event::Exit{})});
    ASSERT_EQ(currentState(machine), "Finish");

    // Chosen because each would leave a mark if it were handled: Back would start an enumeration,
    // DevicesFound would store a key and UnknownError would print a line.
    drive(machine, {fire(Event::Back{}), fire(DevicesFound{{makeDevice(1)}}), fire(Event::UnknownError{"x"})});

    EXPECT_EQ(currentState(machine), "Finish");
    EXPECT_EQ(dialogue().output.str(), "");
    // Still unset because the only enumeration handled before Finish was empty, and an empty one
    // stores no list.
    EXPECT_FALSE(machine.deviceList);
}

TEST_F(MachineTest, AStdExceptionInAnEntryEndsTheDialogueSilently)
{
    dialogue().script = {
        fire(DevicesFound{{makeDevice(1)}}),
        [](ScriptedMachine&) { throw std::runtime_error("allocation failed"); },
        fire(Event::Exit{}), // never played
    };
    // start() returns normally here: the machine catches the exception, prints nothing and plays
    // no further step.
    ScriptedMachine machine;
    machine.start();

    // The throwing entry was DeviceSelection's: the source stays current.
    EXPECT_EQ(currentState(machine), "EnumDevices");
    // Three steps less the two that were played. play() removes a step before running it, so the
    // one that threw counts as played and only Exit is left.
    EXPECT_EQ(dialogue().script.size(), 1u);
    EXPECT_EQ(dialogue().output.str(), "");
    machine.stop();
}

TEST_F(MachineTest, AnOutOfRangeSelectionEndsTheDialogueSilently)
{
    dialogue().script = {
        fire(DevicesFound{{makeDevice(1)}}),
        fire(Event::ItemSelected{5}), // the device check's bounds check throws
    };
    ScriptedMachine machine;
    machine.start();

    EXPECT_EQ(currentState(machine), "DeviceSelection");
    // The index is stored before the device check uses it, so it stays at 5 after the check has
    // thrown, although the list holds one key. Code that reads activeDevice can't take it for a
    // valid index.
    EXPECT_EQ(machine.activeDevice, 5u);
    EXPECT_EQ(dialogue().output.str(), "");
}

TEST_F(MachineTest, AnExceptionOutsideStdExceptionPassesThrough)
{
    // An int is not derived from std::exception, so the handling that ends the dialogue silently
    // in the two tests above doesn't apply, and the exception reaches the caller of start().
    dialogue().script = {
        fire(DevicesFound{{makeDevice(1)}}),
        [](ScriptedMachine&) { throw 42; },
    };
    ScriptedMachine machine;
    EXPECT_THROW(machine.start(), int);
}

TEST_F(MachineTest, AFailedEnumerationPrintsOneLineAndFinishes)
{
    dialogue().script = {fire(Event::UnknownError{"UnknownError"})};
    ScriptedMachine machine;
    machine.start();

    EXPECT_EQ(currentState(machine), "Finish");
    EXPECT_EQ(dialogue().output.str(), "UnknownError: Programm will be closed.\n");
    // The single entry shows that no screen ran between the failed enumeration and Finish.
    EXPECT_THAT(dialogue().log, ElementsAre("enumDevices@EnumDevices"));
}

TEST_F(MachineTest, AStatusOutsideTheTableLeavesTheStatusWordEmpty)
{
    // The cast makes a status value for which the machine has no text.
    const Paths paths(static_cast<Status>(7));
    ScriptedMachine machine;
    machine.start();
    drive(machine, paths.deviceSelection());
    dialogue().script.push_back([](ScriptedMachine&) {}); // the new enumeration
    fire(Event::ItemSelected{0})(machine);

    // The separator "; " is still printed, with nothing after it where a blocked key shows "PIN
    // blocked". Like that key, this one is not treated as ready, so the machine returns to
    // EnumDevices.
    EXPECT_EQ(dialogue().output.str(), "Selected Device: 1234567; \n\n");
    EXPECT_EQ(currentState(machine), "EnumDevices");
}

} // namespace
