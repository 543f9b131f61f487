// Listing and deleting resident credentials, over HID and PC/SC.
#include <cstddef>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "common/credential.h"
#include "fido/device_list.h"
#include "fido/exception.h"
#include "open_descriptors.h"
#include "simulated_keys.h"

namespace {

// Each test runs the same steps once per transport and ends a round with forget(), so that only
// one key is present at a time.
const char* const transports[] = {"hid", "pcsc"};

// displayName is json so that a test can pass nullptr for a credential without one; the library
// then reports an empty string. The id is in hex: "a1a1" is two bytes.
json credential(const char* rpId, const char* userName, const json& displayName, const std::string& idHex)
{
    return {{"rpId", rpId}, {"userId", "0a0b"}, {"userName", userName}, {"displayName", displayName},
            {"credentialId", idHex}};
}

// A credential ID of `length` bytes, every byte different from its neighbours.
std::string longIdHex(std::size_t length)
{
    std::vector<unsigned char> bytes(length);
    // The values go 1, 8, 15 and so on, wrapping at 256: i = 36 gives 253 and i = 37 gives 4. As 7
    // is odd, a value returns only after 256 bytes, so a lost or swapped piece shows.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return hexOf(bytes);
}

class CredentialTest : public SimulatedKeysTest {
protected:
    // A maker's key with `credentials` on `transport`, enumerated.
    void addKeyWith(const char* transport, const json& credentials, const json& changes = json::object())
    {
        // The credentials are put in last and replace any that `changes` brings along.
        json settings = changes;
        settings["credentials"] = credentials;
        // Compared as a std::string, since == on two char pointers would compare addresses.
        key = addKey(std::string(transport) == "hid" ? makerHidKey(0x1001, settings)
                                                     : makerToken(1, 0x1001, settings));
        devices = Fido::getDeviceList();
        ASSERT_EQ(devices.size(), 1u);
    }

    // at() and not []: a failed ASSERT in addKeyWith leaves only that helper, and the test body
    // goes on. With an empty list this then throws instead of reading past the end.
    Fido::Device& device() { return devices.at(0); }

    std::vector<std::string> credentialIdsOnKey()
    {
        std::vector<std::string> ids;
        // Asks the simulator and not the library under test, so a deletion is confirmed
        // independently. The state needs a name: a loop directly over stateOf(key).at(...) would
        // walk a temporary that is already gone.
        const json state = stateOf(key);
        for (const json& stored : state.at("credentials"))
            ids.push_back(stored.at("credentialId").get<std::string>());
        return ids;
    }

    // Credentials refer to a Device in `devices`, so those a round has listed must not be used
    // after this call.
    void forget()
    {
        devices.clear();
        removeKey(key);
    }

    AddedKey key{};
    std::vector<Fido::Device> devices;
};

TEST_F(CredentialTest, CredentialsComeRelyingPartyByRelyingPartyInTheKeysOrder)
{
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        // The key reports relying parties in the order of their first credential.
        addKeyWith(transport, {credential("example.com", "alice", "Alice", "a1a1"),
                               credential("github.com", "bob", nullptr, "b2b2b2"),
                               credential("example.com", "carol", "Carol C.", "c3")});
        // Counted after the enumeration, so the comparison below covers the listing alone:
        // whatever it opens it has to close.
        const std::size_t descriptorsBefore = countOpenDescriptors();

        const std::vector<Fido::Credential> credentials = device().getCredentialList(testPin);

        ASSERT_EQ(credentials.size(), 3u);
        // The key stores a1a1, b2b2b2, c3. Grouped by relying party that becomes a1a1, c3, b2b2b2,
        // and bob's null display name becomes an empty string.
        const std::vector<Fido::Credential::CredentialInfo> expected = {
            {{0xA1, 0xA1}, "example.com", "alice", "Alice"},
            {{0xC3}, "example.com", "carol", "Carol C."},
            {{0xB2, 0xB2, 0xB2}, "github.com", "bob", ""},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(credentials[i].info.credentialId, expected[i].credentialId);
            EXPECT_EQ(credentials[i].info.rpId, expected[i].rpId);
            EXPECT_EQ(credentials[i].info.userName, expected[i].userName);
            EXPECT_EQ(credentials[i].info.displayName, expected[i].displayName);
            // Compares addresses: a credential has to point at the caller's own Device, not at a
            // copy.
            EXPECT_EQ(&credentials[i].device.get(), &device());
        }
        EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
        forget();
    }
}

TEST_F(CredentialTest, AKeyWithoutCredentialsGivesAnEmptyList)
{
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        addKeyWith(transport, json::array());
        EXPECT_TRUE(device().getCredentialList(testPin).empty());
        forget();
    }
}

TEST_F(CredentialTest, AWrongPinThrowsAndCostsOneAttempt)
{
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        // json::array is spelled out because a single json value in braces may be taken as that
        // value itself instead of a list of one.
        addKeyWith(transport, json::array({credential("example.com", "alice", "Alice", "a1a1")}));
        ASSERT_EQ(device().retryCount(), 8);
        try {
            device().getCredentialList("654321");
            ADD_FAILURE() << "nothing thrown";
        } catch (const Fido::PinInvalidException& error) {
            // The message joins the libfido2 call and its error name. It shows that listing the
            // relying parties, the first step, already failed, so the wrong PIN was not sent again
            // for each party.
            EXPECT_STREQ(error.what(), "fido_credman_get_dev_rp: FIDO_ERR_PIN_INVALID");
        }
        EXPECT_EQ(device().retryCount(), 7);
        forget();
    }
}

TEST_F(CredentialTest, AFailureOnTheSecondRelyingPartyReturnsNothing)
{
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        addKeyWith(transport, {credential("example.com", "alice", "Alice", "a1a1"),
                               credential("github.com", "bob", "Bob", "b2b2")});
        // Count the commands of a whole listing, then let the key vanish right
        // before the second relying party's getKeyAgreement, getPinToken and
        // enumerateCredentialsBegin.
        control.replug(key.id);
        control.resetStats();
        ASSERT_EQ(device().getCredentialList(testPin).size(), 2u);
        const int commandsOfAListing = statsOf(key).at("commands").get<int>();
        // Both listings start from a replugged key and cleared counters, so the number of commands
        // counted in the first holds for the second.
        control.replug(key.id);
        // If a listing took 10 commands, the key would answer 7 and be gone for the last three.
        // This holds because the second party has a single credential; another one would add a
        // command at the end and shift the point of failure.
        control.set(key.id, {{"faults", {{"vanishAfterCommands", commandsOfAListing - 3}}}});
        control.resetStats();

        try {
            device().getCredentialList(testPin);
            ADD_FAILURE() << "nothing returned is the point, but nothing was thrown either";
        } catch (const Fido::Exception& error) {
            // The catch also takes derived types, so the exact type is checked: a vanished key
            // must not be reported as a PIN problem.
            EXPECT_EQ(typeid(error), typeid(Fido::Exception));
            // rfind with position 0 tests for a prefix. The call named is the one that reads
            // credentials, so the list of relying parties had been read by then.
            EXPECT_EQ(std::string(error.what()).rfind("fido_credman_get_dev_rk: ", 0), 0u) << error.what();
        }
        // The first relying party's credentials were read.
        EXPECT_EQ(statsOf(key).at("ctap").value("credMgmt.enumerateCredentialsBegin", 0), 1);
        forget();
    }
}

TEST_F(CredentialTest, ARelyingPartyThatCannotBeAskedAboutIsLeftOutAlone)
{
    // libfido2 holds an id as a C string: "evil.example<NUL>x" comes cut, and
    // its credentials cannot be asked for by that id's hash.
    json zeroByteParty = credential("", "mallory", nullptr, "0202");
    zeroByteParty.erase("rpId");
    // The explicit length of 14 counts the 12 characters of "evil.example", the zero byte and the
    // x; without it the view would stop at the zero. Hex carries the byte through the json
    // settings.
    zeroByteParty["rpIdHex"] = hexOf(std::string_view("evil.example\0x", 14));
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        // The odd party stands in the middle, so finding b.example proves that the listing went on
        // after it.
        addKeyWith(transport, json::array({credential("a.example", "alice", nullptr, "0101"), zeroByteParty,
                                           credential("b.example", "bob", nullptr, "0303")}));
        const std::vector<Fido::Credential> credentials = device().getCredentialList(testPin);
        // Three are stored and two come back, with no exception. Contrast the vanished key above,
        // where a failure discards the whole list.
        ASSERT_EQ(credentials.size(), 2u);
        EXPECT_EQ(credentials.at(0).info.rpId, "a.example");
        EXPECT_EQ(credentials.at(1).info.rpId, "b.example");
        forget();
    }
}

TEST_F(CredentialTest, ADeletedCredentialIsGoneFromTheKey)
{
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        addKeyWith(transport, {credential("example.com", "alice", "Alice", "a1a1"),
                               credential("example.com", "carol", "Carol", "c3c3")});
        const std::vector<Fido::Credential> credentials = device().getCredentialList(testPin);
        ASSERT_EQ(credentials.size(), 2u);

        credentials[0].deleteCredential(testPin);
        EXPECT_EQ(credentialIdsOnKey(), std::vector<std::string>{"c3c3"});

        // The key no longer holds it: a plain failure, not one of the PIN's.
        try {
            // The list is a snapshot: credentials[0] still names the deleted id, so the key is
            // really asked again.
            credentials[0].deleteCredential(testPin);
            ADD_FAILURE() << "nothing thrown";
        } catch (const Fido::Exception& error) {
            EXPECT_EQ(typeid(error), typeid(Fido::Exception));
            EXPECT_STREQ(error.what(), "fido_credman_del_dev_rk: FIDO_ERR_NO_CREDENTIALS");
        }
        // This credential does exist, so only the PIN can be the reason for the failure, and the
        // key has to keep it.
        EXPECT_THROW(credentials[1].deleteCredential("654321"), Fido::PinInvalidException);
        EXPECT_EQ(credentialIdsOnKey(), std::vector<std::string>{"c3c3"});
        forget();
    }
}

TEST_F(CredentialTest, LongCredentialsCrossTheTransportWhole)
{
    // Over PC/SC the deletion goes out in chained pieces and the listing's
    // answer comes back through GET RESPONSE.
    const std::string id = longIdHex(300);
    // The id alone is longer than the 255 data bytes of a short APDU, and id and name together
    // make 550 bytes, more than the 256 that one short response can carry.
    const std::string displayName(250, 'D');
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        addKeyWith(transport, json::array({credential("example.com", "alice", displayName, id)}));

        const std::vector<Fido::Credential> credentials = device().getCredentialList(testPin);
        ASSERT_EQ(credentials.size(), 1u);
        EXPECT_EQ(hexOf(credentials[0].info.credentialId), id);
        EXPECT_EQ(credentials[0].info.displayName, displayName);

        // Drops what the listing has counted, so the numbers read below belong to the deletion.
        control.resetStats();
        credentials[0].deleteCredential(testPin);
        EXPECT_TRUE(credentialIdsOnKey().empty());
        if (std::string(transport) == "pcsc") {
            const json stats = statsOf(key);
            // With one APDU per command the two counts would be equal. The comparison asks for at
            // least two more, for instance 5 APDUs for 3 commands, so a single extra APDU does not
            // pass as chaining.
            EXPECT_GT(stats.at("apdus").get<int>(), stats.at("commands").get<int>() + 1);
        }
        forget();
    }
}

} // namespace
