// The HID vendor channel against simulated keys on the virtual hidraw bus,
// through hidapi. Runs under scripts/with-simulated-keys.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "open_descriptors.h"
#include "simkeys_client.h"
#include "vendor/hid_device.h"
#include "vendor/hid_interface.h"
#include "vendor_exchange.h"

namespace {

using nlohmann::json;

constexpr unsigned serialNumber = 0x12D687;
// The serial number as the key sends it: four bytes, most significant first, padded with a zero in
// front.
const Bytes serialReply = bytesFromHex("00 12 D6 87");

// Shares one initialisation of the HID layer among all tests, while each test puts its own
// simulated keys on the bus through `control`. A test adds a key with the faults it needs, opens
// it by its node, runs an exchange and may then ask the key what it received.
class HidDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(HidInterface::init(), 0); }
    static void TearDownTestSuite() { EXPECT_EQ(HidInterface::deinit(), 0); }

    // Runs after a failed ASSERT as well, so a key does not stay on the bus for the next test.
    void TearDown() override
    {
        for (const int id : addedKeys)
            control.remove(id);
    }

    struct Key {
        int id;
        std::string node;
    };

    // A maker's key on the bus, showing `faults` and taking `latencyMs`.
    Key addKey(const json& faults = json::object(), const json& latencyMs = json::object())
    {
        const json added = control.add(
            {{"transport", "hid"}, {"serial", serialNumber}, {"faults", faults}, {"latencyMs", latencyMs}});
        // Noted before the node is read, so the key is removed even if that throws.
        addedKeys.push_back(added["id"].get<int>());
        return {added["id"].get<int>(), added["node"].get<std::string>()};
    }

    std::unique_ptr<DeviceInterface> openKey(const Key& key)
    {
        std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.node, exchangeDeadline());
        // ASSERT cannot be used in a function that returns a value; callers therefore check for
        // null themselves before they use the device.
        EXPECT_NE(device, nullptr) << key.node;
        return device;
    }

    // Counts of what the key received.
    int ctaphidCount(const Key& key, const char* command)
    {
        // A command without an entry in the statistics counts as 0.
        return control.stats(key.id)["ctaphid"].value(command, 0);
    }
    int framesIn(const Key& key) { return control.stats(key.id)["hidFramesIn"].get<int>(); }


    simkeys::ControlClient control;
    std::vector<int> addedKeys;
};

TEST_F(HidDeviceTest, CommandsOfOneFrameAndOfTwoFramesReachTheKeyWhole)
{
    const Key key = addKey();
    const auto device = openKey(key);
    ASSERT_NE(device, nullptr);

    const VendorExchange shortCommand = exchangeWith(*device, getSerialCommand);
    EXPECT_EQ(shortCommand.result, 0x9000);
    EXPECT_EQ(shortCommand.statusWord, 0x9000);
    EXPECT_EQ(shortCommand.response, textOf(serialReply));
    EXPECT_EQ(framesIn(key), 2); // INIT, then the command

    // 58 bytes: Lc = 0x35 announces the 53 data bytes, the last of them in a
    // continuation frame. A wrong bcnt or a lost byte makes the key answer 6700.
    const Bytes longCommand = concat({bytesFromHex("00 CA 01 81 35"), countingBytes(53, 0x40)});
    ASSERT_EQ(longCommand.size(), 58u);
    const VendorExchange longExchange = exchangeWith(*device, longCommand);
    EXPECT_EQ(longExchange.result, 0x9000);
    EXPECT_EQ(longExchange.response, textOf(serialReply));
    // The second exchange adds its own INIT and two frames for the command, 57 bytes and then 1.
    EXPECT_EQ(framesIn(key), 2 + 3);
    EXPECT_EQ(ctaphidCount(key, "INIT"), 2);
    EXPECT_EQ(ctaphidCount(key, "VENDOR"), 2);
}

// A result that is not negative is also the status word expected from the exchange.
struct ReplyCase {
    const char* description;
    json faults;
    int result;
    std::string response; // untouched when the result is negative
};

TEST_F(HidDeviceTest, RepliesAndFailures)
{
    // The zeros make any lost or misplaced frame visible, as the serial number must come out at
    // the very end.
    const Bytes longData = concat({Bytes(97, 0), bytesFromHex("12 D6 87")}); // serial in 100 bytes
    // With two bytes of status word, these 4094 make up the 4096 that the reply is limited to.
    const Bytes cutData = concat({Bytes(4091, 0), bytesFromHex("12 D6 87")}); // serial in 4094 bytes
    // An ERROR frame gives its code negated, 0x0B becoming -0x0B. Code 0 would look like no
    // failure when negated, so -127 is expected there, as for a reply too short to hold a status
    // word.
    const ReplyCase cases[] = {
        {"status word only", {{"vendorReplyHex", "9000"}}, 0x9000, ""},
        {"error status word", {{"vendorStatusWord", 0x6A82}}, 0x6A82, ""},
        {"one byte", {{"vendorReplyHex", "90"}}, -127, untouchedResponse},
        {"more than 57 bytes", {{"vendorReplyLength", 100}}, 0x9000, textOf(longData)},
        {"ERROR frame 0x0B", {{"hidErrorFrame", 0x0B}}, -0x0B, untouchedResponse},
        {"ERROR frame 0", {{"hidErrorFrame", 0}}, -127, untouchedResponse},
        {"keep-alive before the answer", {{"keepaliveBeforeVendorReply", 1}}, -127, untouchedResponse},
        {"frames for another channel", {{"vendorReplyLength", 100}, {"otherChannelFrames", 3}}, 0x9000,
         textOf(longData)},
        {"continuation out of sequence", {{"vendorReplyLength", 100}, {"badSequence", true}}, -4,
         untouchedResponse},
        {"declared length beyond 4096", {{"vendorReplyLength", 4094}, {"declaredLength", 5000}}, 0x9000,
         textOf(cutData)},
        {"INIT answered with another nonce first", {{"initWrongNonceFirst", true}}, 0x9000, textOf(serialReply)},
    };
    for (const ReplyCase& test : cases) {
        SCOPED_TRACE(test.description);
        // A new key for every case, so that no fault carries over from the one before.
        const auto device = openKey(addKey(test.faults));
        ASSERT_NE(device, nullptr);
        const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
        EXPECT_EQ(exchange.result, test.result);
        EXPECT_EQ(exchange.response, test.response);
        // A failed exchange must leave the caller's status word as it was.
        EXPECT_EQ(exchange.statusWord, test.result < 0 ? untouchedStatusWord : test.result);
    }
}

TEST_F(HidDeviceTest, AnUnansweredInitLeavesTheCommandOnTheBroadcastChannel)
{
    // Such a key answers the vendor command on whatever channel it comes.
    const Key key = addKey({{"noInitReply", true}});
    const auto device = openKey(key);
    ASSERT_NE(device, nullptr);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    EXPECT_EQ(exchange.result, 0x9000);
    EXPECT_EQ(exchange.response, textOf(serialReply));
    // A single INIT shows that the unanswered request was not repeated before the command went
    // out.
    EXPECT_EQ(ctaphidCount(key, "INIT"), 1);
}

TEST_F(HidDeviceTest, AKeyThatStopsAnsweringEndsTheWaitWithATimeout)
{
    const auto device = openKey(addKey({{"vendorNoReply", true}}));
    ASSERT_NE(device, nullptr);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    EXPECT_EQ(exchange.result, -5);
    EXPECT_EQ(exchange.response, untouchedResponse);
    EXPECT_EQ(exchange.statusWord, untouchedStatusWord);
}

TEST_F(HidDeviceTest, AKeyBusyWithAnotherProgramUntilTheDeadlineCountsAsSilent)
{
    // Every command is refused: another program's transaction never ends.
    const Key key = addKey({{"hidErrorFrame", 0x06}});
    // A deadline of its own, because the exchange goes on trying until the time is up. It starts
    // with the opening, so both steps share the 1000 ms.
    const std::unique_ptr<DeviceInterface> device =
        HidInterface::openDevice(key.node, Deadline(std::chrono::milliseconds(1000)));
    ASSERT_NE(device, nullptr);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    // The timeout result is expected, not -6, although error 0x06 was the answer to each attempt.
    EXPECT_EQ(exchange.result, -5);
    EXPECT_EQ(exchange.response, untouchedResponse);
    // Sent again after each refusal, with pauses between.
    EXPECT_GT(ctaphidCount(key, "VENDOR"), 2);
    // Fewer than 20 attempts in about 1000 ms puts them some 50 ms apart on average; a loop
    // without pauses would send far more.
    EXPECT_LT(ctaphidCount(key, "VENDOR"), 20);
}

TEST_F(HidDeviceTest, AKeyThatVanishesDuringTheExchangeFailsIt)
{
    // The key takes its time over the answer and is pulled out meanwhile.
    const Key key = addKey(json::object(), {{"vendor", 3000}});
    const auto device = openKey(key);
    ASSERT_NE(device, nullptr);

    // exchangeWith blocks this thread, so another one has to pull the key. At 300 ms the command
    // is under way and the answer, due after 3000 ms, is still far off.
    std::thread unplugger([&key] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The thread has a client of its own, so that `control` is not used from two threads.
        simkeys::ControlClient(std::getenv("SIMKEYS_CONTROL")).unplug(key.id);
    });
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    // Joined before the checks: the thread refers to the local key, and destroying a thread that
    // is still joinable would end the whole program.
    unplugger.join();

    EXPECT_EQ(exchange.result, -127);
    EXPECT_EQ(exchange.response, untouchedResponse);
    EXPECT_EQ(exchange.statusWord, untouchedStatusWord);
    EXPECT_EQ(HidInterface::openDevice(key.node, exchangeDeadline()), nullptr);
}

TEST_F(HidDeviceTest, AnUnpluggedKeyFailsTheExchange)
{
    const Key key = addKey();
    const auto device = openKey(key);
    ASSERT_NE(device, nullptr);
    // Pulled after the opening but before the first frame, so the exchange starts on a device that
    // is already gone.
    control.unplug(key.id);
    EXPECT_EQ(exchangeWith(*device, getSerialCommand).result, -127);
}

TEST_F(HidDeviceTest, OpeningAPathWithoutANodeGivesNoChannel)
{
    EXPECT_EQ(HidInterface::openDevice("/dev/hidraw-none", exchangeDeadline()), nullptr);
    EXPECT_EQ(HidInterface::openDevice("", exchangeDeadline()), nullptr);
    // openDevice reports a failed opening as null, the constructor by an exception. ADD_FAILURE is
    // reached only when nothing was thrown, which would otherwise pass unnoticed.
    try {
        HidDevice device("/dev/hidraw-none", exchangeDeadline());
        ADD_FAILURE() << "opened a missing node";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cant open path");
    }
}

TEST_F(HidDeviceTest, ChannelsGiveBackTheirDescriptors)
{
    const Key key = addKey();
    // The device is destroyed when the lambda returns, which must close its descriptors. A failed
    // opening yields 0 and so fails the comparison with 0x9000 in the loop.
    const auto exchangeOnce = [&] {
        const auto device = openKey(key);
        return device ? exchangeWith(*device, getSerialCommand).result : 0;
    };
    exchangeOnce(); // hidapi's first use may keep descriptors of its own
    const std::size_t before = countOpenDescriptors();
    // A descriptor lost in each round would raise the count by ten. The failing openings are
    // included because they must not keep one either.
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(exchangeOnce(), 0x9000);
        EXPECT_EQ(HidInterface::openDevice("/dev/hidraw-none", exchangeDeadline()), nullptr);
    }
    EXPECT_EQ(countOpenDescriptors(), before);
}

} // namespace
