// A listed key is used only while it is still the key that was listed: the PIN
// goes to no other key put in its place, and nothing is deleted there.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/credential.h"
#include "fido/device_list.h"
#include "fido/exception.h"
#include "simulated_keys.h"

namespace {

const char* const transports[] = {"hid", "pcsc"};
constexpr int tokenSlot = 1;

json credentialFor(const char* rpId, const char* idHex)
{
    return {{"rpId", rpId}, {"userId", "0a0b"}, {"userName", "alice"}, {"credentialId", idHex}};
}

class KeyIdentityTest : public SimulatedKeysTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool overHid() const { return std::string(GetParam()) == "hid"; }

    // A maker's key on the transport under test; the settings of the key file
    // replace its own.
    AddedKey addMakersKey(std::uint64_t serial, const json& settings = json::object())
    {
        json changes = {{"credentials", json::array({credentialFor("example.com", "0101")})}};
        changes.update(settings);
        return addKey(overHid() ? makerHidKey(serial, changes) : makerToken(tokenSlot, serial, changes));
    }

    // The only key listed now.
    Fido::Device listOnlyKey()
    {
        std::vector<Fido::Device> devices = Fido::getDeviceList();
        EXPECT_EQ(devices.size(), 1u);
        return devices.at(0);
    }

    // Whether `key` was asked for a PIN token or a credential-management
    // command since it was added.
    bool receivedPinOrCredentialCommands(const AddedKey& key)
    {
        const json stats = statsOf(key); // items() refers into it: it must outlive the loop
        for (const auto& [name, count] : stats.at("ctap").items()) {
            if (name.rfind("credMgmt.", 0) == 0 || name.rfind("clientPin.getPin", 0) == 0)
                return true;
        }
        return false;
    }
};

TEST_P(KeyIdentityTest, AnotherKeyInTheListedKeysPlaceGetsNoPinAndLosesNothing)
{
    struct Case {
        const char* description;
        json replacement; // the key put in the listed key's place
    };
    const Case cases[] = {
        {"another serial number", {{"serial", 0x2002}}},
        {"the same serial number, another AAGUID", {{"aaguid", "ffeeddccbbaa99887766554433221100"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.description);
        const AddedKey listed = addMakersKey(0x1001);
        Fido::Device device = listOnlyKey();
        std::vector<Fido::Credential> credentials = device.getCredentialList(testPin);
        ASSERT_EQ(credentials.size(), 1u);
        const std::string listedPath = device.path;

        removeKey(listed);
        json replacement = test.replacement;
        replacement["credentials"] = json::array({credentialFor("example.com", "0101")});
        const AddedKey other = addMakersKey(replacement.value("serial", 0x1001), replacement);
        ASSERT_EQ(other.path, listedPath); // the same node, or the same reader

        EXPECT_THROW(device.getCredentialList(testPin), Fido::DeviceGoneException);
        EXPECT_THROW(credentials.at(0).deleteCredential(testPin), Fido::DeviceGoneException);
        EXPECT_FALSE(receivedPinOrCredentialCommands(other));
        const json state = stateOf(other);
        EXPECT_EQ(state.at("pinRetries"), 8);
        EXPECT_EQ(state.at("credentials").size(), 1u);
        removeKey(other);
    }
}

TEST_P(KeyIdentityTest, TheListedKeyPluggedInAgainIsStillItself)
{
    const AddedKey listed = addMakersKey(0x1001);
    Fido::Device device = listOnlyKey();
    control.unplug(listed.id);
    control.replug(listed.id);

    std::vector<Fido::Credential> credentials = device.getCredentialList(testPin);
    ASSERT_EQ(credentials.size(), 1u);
    credentials.at(0).deleteCredential(testPin);
    EXPECT_TRUE(stateOf(listed).at("credentials").empty());
}

TEST_P(KeyIdentityTest, AKeyThatHasGoneIsReportedAsGone)
{
    const AddedKey listed = addMakersKey(0x1001);
    Fido::Device device = listOnlyKey();
    control.unplug(listed.id);
    EXPECT_THROW(device.getCredentialList(testPin), Fido::DeviceGoneException);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeyIdentityTest, ::testing::ValuesIn(transports));

} // namespace

namespace {

// The readers' entries in pcscd's order.
std::vector<int> entryOrder(const json& readers)
{
    std::vector<int> entries;
    for (const json& reader : readers) {
        const int entry = reader.at("entry").get<int>();
        if (entries.empty() || entries.back() != entry)
            entries.push_back(entry);
    }
    return entries;
}

// The name an entry was given: pcscd names its first reader "<name> 00 00".
std::string entryName(const json& readers, int entry)
{
    const std::string suffix = " 00 00";
    for (const json& reader : readers) {
        if (reader.at("entry").get<int>() != entry)
            continue;
        const std::string name = reader.at("reader").get<std::string>();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name.substr(0, name.size() - suffix.size());
    }
    throw std::runtime_error("no first reader of entry " + std::to_string(entry));
}

class TokenReaderTest : public SimulatedKeysTest {
protected:
    void SetUp() override { initialReaders_ = control.readers(); }

    // The tests after this one count on the runner's readers: each entry that
    // was removed comes back under its name, and the first order returns.
    void TearDown() override
    {
        SimulatedKeysTest::TearDown();
        const std::vector<int> present = entryOrder(control.readers());
        std::vector<int> restored;
        for (const int entry : entryOrder(initialReaders_)) {
            if (std::find(present.begin(), present.end(), entry) != present.end())
                restored.push_back(entry);
            else
                restored.push_back(entryOrder(control.addReader(entryName(initialReaders_, entry))).back());
        }
        control.reorderReaders(restored);
    }

private:
    json initialReaders_;
};

TEST_F(TokenReaderTest, ATokenIsFoundAgainInItsReaderWhereverTheReaderMoved)
{
    // Two entries of two readers: the token is in the second entry's first
    // reader, another token of the maker's in the first entry's.
    const auto withCredential = [](const char* rpId, const char* idHex) {
        return json{{"credentials", json::array({credentialFor(rpId, idHex)})}};
    };
    const AddedKey listed = addKey(makerToken(2, 0x1001, withCredential("a.example", "0101")));
    const AddedKey other = addKey(makerToken(0, 0x2002, withCredential("b.example", "0202")));
    std::vector<Fido::Device> devices = Fido::getDeviceList();
    ASSERT_EQ(devices.size(), 2u);
    Fido::Device& device = devices.at(1);
    ASSERT_EQ(device.info.serial, 0x1001u);
    ASSERT_EQ(device.path, "pcsc://slot2");

    // The entries swap: the other token now sits at the listed token's slot.
    std::vector<int> order = entryOrder(control.readers());
    std::reverse(order.begin(), order.end());
    control.reorderReaders(order);

    std::vector<Fido::Credential> credentials = device.getCredentialList(testPin);
    ASSERT_EQ(credentials.size(), 1u);
    EXPECT_EQ(credentials.at(0).info.rpId, "a.example");
    EXPECT_EQ(device.path, "pcsc://slot0");
    credentials.at(0).deleteCredential(testPin);
    EXPECT_TRUE(stateOf(listed).at("credentials").empty());
    EXPECT_EQ(stateOf(other).at("credentials").size(), 1u);

    // Its reader gone, the token has gone with it.
    control.removeReader(entryOrder(control.readers()).front());
    EXPECT_THROW(device.getCredentialList(testPin), Fido::DeviceGoneException);
}

TEST_F(TokenReaderTest, TheCardAtTheListedSlotIsSentNothingWhenAnotherReaderTookTheSlot)
{
    const AddedKey listed = addKey(makerToken(2, 0x1001));
    const AddedKey other = addKey(makerToken(0, 0x2002));
    std::vector<Fido::Device> devices = Fido::getDeviceList();
    ASSERT_EQ(devices.size(), 2u);
    const Fido::Device& device = devices.at(1);
    ASSERT_EQ(device.path, "pcsc://slot2");

    std::vector<int> order = entryOrder(control.readers());
    std::reverse(order.begin(), order.end());
    control.reorderReaders(order);
    control.resetStats();

    // The device check opens the key where it was listed; the reader there is
    // another one now, and its card is taken for a key that was pulled out.
    EXPECT_EQ(device.getStatus(), Fido::Device::Status::UnknownError);
    EXPECT_EQ(statsOf(other).at("apdus"), 0);
    EXPECT_EQ(statsOf(listed).at("apdus"), 0);
}

} // namespace
