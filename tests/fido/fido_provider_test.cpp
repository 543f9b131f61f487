// The provider's operations and the device check against simulated keys:
// each outcome fires its one event, with the text the user sees.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fido.h>
#include <gtest/gtest.h>

#include "app/action_states.h"
#include "app/events.h"
#include "fido/device_list.h"
#include "fido/fido_provider.h"
#include "fido/library_objects.h"
#include "recording_machine.h"
#include "simulated_keys.h"

namespace {

using MachineOverKeys = RecordingMachine<Fido::Device, Fido::Credential>;
using Fired = std::vector<std::string>;

// Events are compared as recorded text, the payload in brackets after the event's name, so a
// change to the provider's wording must be made here too.
const std::string wrongPin = "WrongPinEntered";
const std::string pinBlocked = "AuthentificationFailed(The PIN is blocked.)";
const std::string authBlocked = "AuthentificationFailed(An incorrect PIN was entered 3 times in a row. To continue, "
                                "reconnect your device and start from the beginning.)";
const std::string unknownError = "AuthentificationFailed(Unknown error.)";

const char* const credentialIdHex = "c0ffee";

class FidoProviderTest : public SimulatedKeysTest {
protected:
    // A maker's key holding one credential, enumerated into the machine and
    // selected.
    void selectKey(const json& changes = json::object())
    {
        json settings = {{"credentials", json::array({{{"rpId", "example.com"},
                                                       {"userId", "0a0b"},
                                                       {"userName", "alice"},
                                                       {"credentialId", credentialIdHex}}})}};
        // update() replaces whole top-level members instead of merging them: a case that passes an
        // empty "credentials" array gets a key with none, not alice's entry.
        settings.update(changes);
        key = addKey(makerHidKey(0x1001, settings));
        machine.deviceList = Fido::getDeviceList();
        // Exactly one key may be listed, because index 0 below and at(0) in selectCredential()
        // both mean this key. Tests that loop over cases must therefore remove the key before the
        // next round.
        ASSERT_EQ(machine.deviceList->size(), 1u);
        machine.activeDevice = 0;
    }

    // The key's credential, selected for deletion. Built here rather than
    // listed, so that it can be deleted from a key whose PIN cannot list it.
    void selectCredential(const std::vector<unsigned char>& id = {0xC0, 0xFF, 0xEE})
    {
        // fido_cred_free() takes the address of the pointer, so the deleter passes that of its own
        // parameter. The object is freed when this helper returns.
        const std::unique_ptr<fido_cred_t, void (*)(fido_cred_t*)> cred(fido_cred_new(),
                                                                        [](fido_cred_t* c) { fido_cred_free(&c); });
        ASSERT_EQ(fido_cred_set_id(cred.get(), id.data(), id.size()), FIDO_OK);
        // selectKey() must have run first, since the credential is tied to the device it listed.
        machine.credList = std::vector<Fido::Credential>{
            Fido::Credential(cred.get(), "example.com", machine.deviceList->at(0))};
        machine.activeCred = 0;
    }

    bool credentialIsOnKey()
    {
        // Reads the simulated key's own state, so a deletion is judged by what the key still holds
        // and not by the event fired.
        return !stateOf(key).at("credentials").empty();
    }

    MachineOverKeys machine;
    AddedKey key{};
};

TEST_F(FidoProviderTest, EnumerationFiresTheListOrUnknownError)
{
    // Keys stay plugged in between the calls: the first sees none, the second one, the third both.
    // The faulty second key turns the whole enumeration into an error, although the first key
    // still answers.
    FidoProvider::enumDevices(machine);
    addKey(makerHidKey(0x1001));
    FidoProvider::enumDevices(machine);
    addKey(makerHidKey(0x2002, {{"faults", {{"vendorStatusWord", 0x6A82}}}}));
    FidoProvider::enumDevices(machine);

    const Fired expected = {"FinishedDeviceEnumeration(0)", "FinishedDeviceEnumeration(1)",
                            "UnknownError(UnknownError)"};
    EXPECT_EQ(machine.fired(), expected);
}

struct PinOperationCase {
    const char* description;
    json keyChanges;
    std::string pin;
    std::optional<std::string> failure; // none: the operation's own success event
    bool unplugged = false;
};

// Shared by listing and deletion, which must fail alike; only their success events differ. A null
// "pin" overrides the testPin that makerHidKey() sets.
const PinOperationCase pinOperationCases[] = {
    {"right PIN", json::object(), testPin, std::nullopt},
    {"wrong PIN", json::object(), "654321", wrongPin},
    {"no attempt left", {{"pinRetries", 0}}, testPin, pinBlocked},
    {"no PIN set", {{"pin", nullptr}}, testPin, unknownError},
    {"key gone", json::object(), testPin, unknownError, true},
};

TEST_F(FidoProviderTest, CredentialListingOutcomes)
{
    for (const PinOperationCase& test : pinOperationCases) {
        SCOPED_TRACE(test.description);
        // A fresh machine drops the events of the previous case, so each comparison sees one
        // operation only.
        machine = MachineOverKeys{};
        selectKey(test.keyChanges);
        // Unplugged only after being listed, so the machine still holds an entry for a key that
        // can no longer be opened.
        if (test.unplugged)
            control.unplug(key.id);

        FidoProvider::enumCredentials(machine, test.pin);

        // "wrong PIN" expects WrongPinEntered; "right PIN" has no failure and falls back to the
        // count of the single credential.
        EXPECT_EQ(machine.fired(), Fired{test.failure.value_or("SuccessfulCredEnumeration(1)")});
        removeKey(key);
    }
}

TEST_F(FidoProviderTest, AKeyWithoutCredentialsIsASuccessfulListing)
{
    selectKey({{"credentials", json::array()}});
    FidoProvider::enumCredentials(machine, testPin);
    EXPECT_EQ(machine.fired(), Fired{"SuccessfulCredEnumeration(0)"});
}

TEST_F(FidoProviderTest, CredentialDeletionOutcomes)
{
    for (const PinOperationCase& test : pinOperationCases) {
        SCOPED_TRACE(test.description);
        machine = MachineOverKeys{};
        selectKey(test.keyChanges);
        selectCredential();
        if (test.unplugged)
            control.unplug(key.id);

        FidoProvider::deleteCredential(machine, test.pin);

        EXPECT_EQ(machine.fired(), Fired{test.failure.value_or("SuccessfulCredDeletion")});
        // A failure must leave the credential in place, so "wrong PIN" expects true and "right
        // PIN" false. The unplugged key is checked as well, its state still being readable through
        // the control.
        EXPECT_EQ(credentialIsOnKey(), test.failure.has_value());
        removeKey(key);
    }
}

TEST_F(FidoProviderTest, DeletingACredentialTheKeyDoesNotHoldIsAnUnknownError)
{
    selectKey();
    // The key holds only c0ffee, so this id matches nothing although the PIN is right.
    selectCredential({0x0B, 0xAD});
    FidoProvider::deleteCredential(machine, testPin);
    EXPECT_EQ(machine.fired(), Fired{unknownError});
}

TEST_F(FidoProviderTest, TheThirdWrongPinSincePowerUpAsksForAReconnection)
{
    selectKey();
    selectCredential();
    // Listing and deletion draw on the same count of wrong PINs: two are reported as wrong, the
    // third blocks. The fourth call has the right PIN and is still refused, as the key was not
    // reconnected.
    FidoProvider::enumCredentials(machine, "000000");
    FidoProvider::deleteCredential(machine, "111111");
    FidoProvider::enumCredentials(machine, "222222");
    FidoProvider::deleteCredential(machine, testPin);

    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(machine.fired(), (Fired{wrongPin, wrongPin, authBlocked, authBlocked}));
}

struct DeviceCheckCase {
    const char* description;
    json keyChanges;
    std::string fired;
    bool unplugged = false;
};

TEST_F(FidoProviderTest, TheDeviceCheckFiresCheckedOrTheStatus)
{
    const DeviceCheckCase cases[] = {
        {"ready", json::object(), "DeviceChecked"},
        {"no PIN set", {{"pin", nullptr}}, "DeviceCheckFailed(1)"},
        {"no attempt left", {{"pinRetries", 0}}, "DeviceCheckFailed(2)"},
        {"firmware 5", {{"firmwareVersion", 5}}, "DeviceCheckFailed(3)"},
        {"key gone", json::object(), "DeviceCheckFailed(4)", true},
    };
    for (const DeviceCheckCase& test : cases) {
        SCOPED_TRACE(test.description);
        machine = MachineOverKeys{};
        selectKey(test.keyChanges);
        if (test.unplugged)
            control.unplug(key.id);

        // The state's entry action is called directly, without running transitions; item 0 matches
        // the active device set by selectKey().
        ActiveDevice_<FidoProvider>().on_entry(Event::ItemSelected{0}, machine);

        EXPECT_EQ(machine.fired(), Fired{test.fired});
        removeKey(key);
    }
}

} // namespace
