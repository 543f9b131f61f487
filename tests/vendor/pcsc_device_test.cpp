// The PC/SC vendor channel against simulated tokens behind the virtual readers
// of a private pcscd. Runs under scripts/with-simulated-keys with two readers,
// except PcscWithoutServiceTest, which runs where no pcscd is started.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "byte_strings.h"
#include "open_descriptors.h"
#include "simkeys_client.h"
#include "vendor/pcsc_device.h"
#include "vendor/pcsc_interface.h"
#include "vendor_exchange.h"

namespace {

using nlohmann::json;

// How opening `path` ends: "opened", the std::runtime_error's text, or the
// name of the index conversion's exception.
std::string openingOutcome(const std::string& path)
{
    // The conversion's exceptions derive from std::logic_error, so the first handler does not
    // catch them and they need their own.
    try {
        PcscDevice device(path, exchangeDeadline());
        return "opened";
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    }
}

// What the token at `path` is taken for: "maker", "other", or the text of the
// std::runtime_error that opening it or isPlovrin throws.
std::string recognitionOf(const std::string& path)
{
    try {
        // The temporary device lives until the end of the full expression, so it is still open
        // while isPlovrin runs and is closed before this function returns.
        return PcscDevice(path, exchangeDeadline()).isPlovrin() ? "maker" : "other";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// Another maker's card is refused by its answer-to-reset, before anything is
// sent to it.
constexpr char notTheMakers[] = "not the maker's token";

class PcscDeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a token left by one test does not occupy the reader
        // in the next.
        for (const int id : addedTokens)
            control.remove(id);
    }

    // A token in the reader of `slot`; `fields` are merged into its key spec.
    int addToken(int slot, const json& fields = json::object())
    {
        // update replaces whole top-level entries: an "atrName" in fields, even null, takes the
        // place of "maker".
        json spec = {{"transport", "pcsc"}, {"slot", slot}, {"atrName", "maker"}};
        spec.update(fields);
        const int id = control.add(spec)["id"].get<int>();
        addedTokens.push_back(id);
        return id;
    }

    void removeToken(int id)
    {
        control.remove(id);
        // Keeps TearDown from removing the token a second time. The id must be in the list, since
        // erasing end() is undefined.
        addedTokens.erase(std::find(addedTokens.begin(), addedTokens.end(), id));
    }

    simkeys::ControlClient control;
    std::vector<int> addedTokens;
};

TEST_F(PcscDeviceTest, SlotsCountReadersInListOrder)
{
    // Different serials, so that the response tells which reader a path led to.
    addToken(0, {{"serial", 0x0A0B0C0D}});
    addToken(1, {{"serial", 0x01020304}});

    // The last path shows that characters after the number are ignored.
    const std::pair<const char*, Bytes> cases[] = {
        {"pcsc://slot0", bytesFromHex("0A0B0C0D")},
        {"pcsc://slot1", bytesFromHex("01020304")},
        {"pcsc://slot1x", bytesFromHex("01020304")},
    };
    for (const auto& [path, serial] : cases) {
        SCOPED_TRACE(path);
        const std::unique_ptr<DeviceInterface> device = PcscInterface::openDevice(path, exchangeDeadline());
        ASSERT_NE(device, nullptr);
        const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
        // On this channel success is 0 and the status word is reported apart; the HID channel
        // returns the status word itself as the result.
        EXPECT_EQ(exchange.result, 0);
        EXPECT_EQ(exchange.statusWord, 0x9000);
        EXPECT_EQ(exchange.response, textOf(serial));
    }
    EXPECT_TRUE(PcscInterface::isPcscZelvaDevice("pcsc://slot0", exchangeDeadline()));
    EXPECT_TRUE(PcscInterface::isPcscZelvaDevice("pcsc://slot1", exchangeDeadline()));
}

TEST_F(PcscDeviceTest, AnotherMakersCardIsSentNothing)
{
    // Without "atrName" the simulator makes a token of another maker.
    const json foreignToken = control.add({{"transport", "pcsc"}, {"slot", 0}});
    const int foreign = foreignToken.at("id").get<int>();
    addedTokens.push_back(foreign);
    // Counting starts here, so the check at the end covers just the four attempts below.
    control.resetStats();

    EXPECT_EQ(openingOutcome("pcsc://slot0"), notTheMakers);
    EXPECT_EQ(PcscInterface::openDevice("pcsc://slot0", exchangeDeadline()), nullptr);
    EXPECT_EQ(PcscInterface::openReader(foreignToken.at("reader").get<std::string>(), exchangeDeadline()), nullptr);
    EXPECT_FALSE(PcscInterface::isPcscZelvaDevice("pcsc://slot0", exchangeDeadline()));
    EXPECT_EQ(control.stats(foreign).at("apdus"), 0);
}

TEST_F(PcscDeviceTest, PathsThatReachNoTokenOpenNothing)
{
    // With a token in slot 0, a path that wrongly fell back to the first reader would open and be
    // noticed.
    addToken(0);
    const std::pair<const char*, const char*> cases[] = {
        {"pcsc://slot1", "SCardConnect"}, // a reader without a card
        {"pcsc://slot5", "SCardConnect"}, // beyond the list: the empty name
        {"pcsc://slot-1", "SCardConnect"},
        {"pcsc:/slot1", "bad path"},
        {"/dev/hidraw0", "bad path"},
    };
    for (const auto& [path, failure] : cases) {
        SCOPED_TRACE(path);
        // The text tells which step refused the path; openDevice turns every one of these failures
        // into a null pointer.
        EXPECT_EQ(openingOutcome(path), failure);
        EXPECT_EQ(PcscInterface::openDevice(path, exchangeDeadline()), nullptr);
        EXPECT_FALSE(PcscInterface::isPcscZelvaDevice(path, exchangeDeadline()));
    }
}

TEST_F(PcscDeviceTest, AnIndexThatIsNoNumberEscapesBothOpeners)
{
    addToken(0);
    // Neither path has a digit after "slot". Both functions turn a std::runtime_error into null or
    // false, but these exceptions pass through to the caller.
    for (const char* path : {"pcsc://slot", "pcsc://slotA"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(PcscInterface::openDevice(path, exchangeDeadline()), std::invalid_argument);
        EXPECT_THROW(PcscInterface::isPcscZelvaDevice(path, exchangeDeadline()), std::invalid_argument);
    }
    // 99999999999 is above 2147483647, the largest 32-bit int, so the conversion fails by range
    // and not by form.
    EXPECT_THROW(PcscInterface::openDevice("pcsc://slot99999999999", exchangeDeadline()), std::out_of_range);
}

TEST_F(PcscDeviceTest, TheMakersTokensAreKnownByTheirAtr)
{
    const Bytes name = bytesOf(PlovrinProductName);
    Bytes changedName = name;
    // Changes one bit of one byte, which must be enough for the token to be refused.
    changedName[6] ^= 0x20;
    // Sets the complete answer-to-reset, where "atrName" sets only the name in it.
    const auto withAtr = [](const Bytes& atr) { return json{{"faults", {{"atrHex", hexOf(atr)}}}}; };

    struct Case {
        const char* description;
        json fields;
        const char* recognition;
    };
    // The low half of the second byte, K, counts the historical bytes: 8F announces 15, 8E only
    // 14. The name cannot be sought at a fixed offset: after 3B 8F 80 01 the historical bytes
    // start at offset 4, after 3B 7F 96 00 00 at offset 5, and both forms belong to the maker.
    const Case cases[] = {
        {"the maker's ATR", {{"atrName", "maker"}}, "maker"},
        {"a changed name byte", {{"atrName", textOf(changedName)}}, notTheMakers},
        {"K = 14", withAtr(concat({bytesFromHex("3B 8E 80 01 80 5D"), Bytes(name.begin(), name.end() - 1)})),
         notTheMakers},
        {"TA1, TB1, TC1 before the name", withAtr(concat({bytesFromHex("3B 7F 96 00 00 80 5D"), name})), "maker"},
        {"historical bytes beginning 0x31", withAtr(concat({bytesFromHex("3B 8F 80 01 31 5D"), name})),
         notTheMakers},
        {"a foreign token", {{"atrName", nullptr}}, notTheMakers},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.description);
        const int id = addToken(0, test.fields);
        EXPECT_EQ(recognitionOf("pcsc://slot0"), test.recognition);
        // Converted to std::string because comparing two char pointers would compare addresses,
        // not text.
        EXPECT_EQ(PcscInterface::isPcscZelvaDevice("pcsc://slot0", exchangeDeadline()),
                  test.recognition == std::string("maker"));
        // Frees the reader for the next case, which uses the same slot.
        removeToken(id);
    }
}

TEST_F(PcscDeviceTest, RepliesAndFailures)
{
    struct Case {
        const char* description;
        json faults;
        int result;
        std::string response;
        unsigned short statusWord;
    };
    // The last two bytes of a reply are its status word. A reply needs at least one data byte and
    // may have 258 bytes in all: 3 and 258 pass, while 1, 2 and 259 give -127. The longest
    // response ends in the serial, 00 12 D6 87, after 252 zeros.
    const Case cases[] = {
        {"ten bytes", {{"vendorReplyHex", "0102030405060708 6A82"}}, 0, textOf(bytesFromHex("0102030405060708")),
         0x6A82},
        {"one data byte", {{"vendorReplyHex", "7F 9000"}}, 0, textOf(bytesFromHex("7F")), 0x9000},
        // A short response: 256 data bytes and the status word, as the card layer carries it.
        {"258 bytes, the most", {{"vendorReplyLength", 256}}, 0,
         textOf(concat({Bytes(256 - 4, 0), bytesFromHex("00 12 D6 87")})), 0x9000},
        {"259 bytes", {{"vendorReplyLength", 257}}, -127, untouchedResponse, untouchedStatusWord},
        {"status word alone", {{"vendorStatusWord", 0x6A82}}, -127, untouchedResponse, untouchedStatusWord},
        {"one byte", {{"vendorReplyHex", "90"}}, -127, untouchedResponse, untouchedStatusWord},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.description);
        const int id = addToken(0, {{"serial", 0x12D687}, {"faults", test.faults}});
        const std::unique_ptr<DeviceInterface> device = PcscInterface::openDevice("pcsc://slot0", exchangeDeadline());
        ASSERT_NE(device, nullptr);
        const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
        EXPECT_EQ(exchange.result, test.result);
        // On failure the caller's response and status word must still hold what they held before
        // the call.
        EXPECT_EQ(exchange.response, test.response);
        EXPECT_EQ(exchange.statusWord, test.statusWord);
        removeToken(id);
    }
}

TEST_F(PcscDeviceTest, ARemovedTokenFailsTheExchange)
{
    const int id = addToken(0);
    const std::unique_ptr<DeviceInterface> device = PcscInterface::openDevice("pcsc://slot0", exchangeDeadline());
    ASSERT_NE(device, nullptr);
    // The token goes after the connection is made, so it is the exchange that fails and not the
    // opening. Its id stays in the list for TearDown.
    control.unplug(id);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    EXPECT_EQ(exchange.result, -127);
    EXPECT_EQ(exchange.response, untouchedResponse);
    EXPECT_EQ(exchange.statusWord, untouchedStatusWord);
}

TEST_F(PcscDeviceTest, ContextsAndConnectionsAreReleasedOnEveryPath)
{
    addToken(0);
    const auto exerciseEveryPath = [] {
        // The device lives only for this if statement, so its connection is closed before the next
        // path is tried.
        if (const auto device = PcscInterface::openDevice("pcsc://slot0", exchangeDeadline()))
            exchangeWith(*device, getSerialCommand);
        PcscInterface::isPcscZelvaDevice("pcsc://slot0", exchangeDeadline());
        PcscInterface::openDevice("pcsc://slot1", exchangeDeadline()); // connection refused
        PcscInterface::openDevice("pcsc:/slot0", exchangeDeadline()); // bad path
        // Here an exception leaves openDevice, so whatever it holds has to be released while the
        // stack unwinds. Catching it lets the rounds go on.
        try {
            PcscInterface::openDevice("pcsc://slotA", exchangeDeadline());
        } catch (const std::invalid_argument&) {
        }
    };
    exerciseEveryPath(); // the client library's first use may keep descriptors of its own
    const std::size_t before = countOpenDescriptors();
    // Ten rounds turn one leaked descriptor per round into a difference of ten.
    for (int round = 0; round < 10; ++round)
        exerciseEveryPath();
    EXPECT_EQ(countOpenDescriptors(), before);
}

// Does not use the fixture, whose member would create a control client for the simulator.
TEST(PcscWithoutServiceTest, NoContextMeansNoChannel)
{
    // The failure names the context, not the connection: the service is needed before any reader
    // can be tried.
    EXPECT_EQ(openingOutcome("pcsc://slot0"), "SCardEstablishContext");
    EXPECT_EQ(PcscInterface::openDevice("pcsc://slot0", exchangeDeadline()), nullptr);
    EXPECT_FALSE(PcscInterface::isPcscZelvaDevice("pcsc://slot0", exchangeDeadline()));
}

} // namespace
