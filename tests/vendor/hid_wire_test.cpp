// What the HID vendor channel puts on the wire, and how it waits, against
// scripted keys on the virtual hidraw bus, through hidapi. Runs under
// scripts/with-simulated-keys.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "scripted_hid_key.h"
#include "vendor/hid_interface.h"
#include "vendor/u2fhid_frame.h"
#include "vendor_exchange.h"

namespace {

constexpr unsigned scriptedNode = 90; // far above the simulated keys' nodes
constexpr std::uint32_t allocatedChannel = 0x11223344;

// A scripted key at its node of the runner's bus.
class WireKey : public ScriptedHidKey {
public:
    explicit WireKey(Script script)
        : ScriptedHidKey(runnerBusDirectory(), scriptedNode, {0x1234, 0x5678, "Test", "Scripted key", "1"},
                         std::move(script))
    {
    }
};

Bytes bytesOfFrame(const U2FHID_FRAME& frame)
{
    return Bytes(frame.bytes.begin(), frame.bytes.end());
}

std::uint32_t channelOf(const Bytes& frame)
{
    // Big-endian. The bytes are widened before the shift because a plain byte promotes to int,
    // where FF << 24 does not fit. The frame must start at the channel, so callers holding a
    // report drop its leading report number first.
    return std::uint32_t{frame[0]} << 24 | std::uint32_t{frame[1]} << 16 | std::uint32_t{frame[2]} << 8 | frame[3];
}

Bytes initialisationFrame(std::uint32_t channel, unsigned char command, std::size_t length, const Bytes& payload)
{
    // The length goes into the header independently of the payload, so a first frame can declare
    // 100 bytes while it carries 57, or declare a length that is deliberately wrong.
    return bytesOfFrame(makeInitialisationFrame(channel, command, static_cast<std::uint16_t>(length),
                                                payload.data(), payload.size()));
}

// The 17-byte answer to the INIT `request`, allocating `channel`.
Bytes initAnswer(const Bytes& request, std::uint32_t channel, unsigned char nonceChange = 0,
                 std::uint32_t answerChannel = 0, std::size_t length = 17)
{
    // The host's 8-byte nonce follows the 7-byte header: channel 4, command 1, length 2. The
    // request must therefore hold at least 15 bytes.
    Bytes nonce(request.begin() + 7, request.begin() + 15);
    // The default of 0 leaves the nonce as it was; any other value makes the answer one to a
    // different request.
    nonce[0] ^= nonceChange;
    const Bytes channelBytes{static_cast<unsigned char>(channel >> 24), static_cast<unsigned char>(channel >> 16),
                             static_cast<unsigned char>(channel >> 8), static_cast<unsigned char>(channel)};
    // 8 + 4 + 5 = 17 bytes. The body keeps this size even when a caller declares another length.
    const Bytes body = concat({nonce, channelBytes, bytesFromHex("02 01 00 00 05")}); // version, capabilities
    // An answerChannel of 0 means the channel the request came on.
    return initialisationFrame(answerChannel != 0 ? answerChannel : channelOf(request), hidFrameInit, length, body);
}

bool isInit(const Bytes& frame)
{
    // Byte 4 is the command in an initialisation frame and the sequence number in a continuation.
    // Sequence numbers end at 127, below the INIT command 0x86, so the two cannot be confused.
    return frame[4] == hidFrameInit;
}

class HidWireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(HidInterface::init(), 0); }
    static void TearDownTestSuite() { EXPECT_EQ(HidInterface::deinit(), 0); }
};

TEST_F(HidWireTest, CommandsGoOutAsReportsFilledWithEE)
{
    // Allocates a channel and answers 9000 to each complete command.
    WireKey key([](const Bytes& frame, const ScriptedHidKey::Send& send) {
        // A 58-byte command has 3A in frame[6], above 57, so its first frame gets no reply. Its
        // continuation has sequence number 00 where the command would be and is answered. Only the
        // low length byte is read, which is enough for the short commands sent here.
        if (isInit(frame))
            send(initAnswer(frame, allocatedChannel));
        else if (frame[4] != hidFrameVendor || frame[6] <= hidInitPayloadSize)
            send(initialisationFrame(channelOf(frame), hidFrameVendor, 2, bytesFromHex("90 00")));
    });
    // Declared after the key, so the device is destroyed first and closes its handle while the key
    // still exists.
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    const Bytes longCommand = countingBytes(58, 0x80);
    EXPECT_EQ(exchangeWith(*device, getSerialCommand).result, 0x9000);
    EXPECT_EQ(exchangeWith(*device, longCommand).result, 0x9000);

    const std::vector<Bytes> reports = key.receivedReports();
    // INIT and one command frame for the first exchange, then INIT, first frame and continuation
    // for the second.
    ASSERT_EQ(reports.size(), 5u);
    // A report has the report number 00 before the frame, which moves the nonce from offset 7 to
    // 8. The nonces are not known beforehand, so they are taken from the reports and only compared
    // with each other.
    const Bytes firstNonce(reports[0].begin() + 8, reports[0].begin() + 16);
    const Bytes secondNonce(reports[2].begin() + 8, reports[2].begin() + 16);
    // Fills an INIT report to 65 bytes: report number 1, header 7, nonce 8, filler 49.
    const Bytes ee49(49, 0xEE);
    EXPECT_EQ(reports[0], concat({bytesFromHex("00 FFFFFFFF 86 0008"), firstNonce, ee49}));
    EXPECT_EQ(reports[1], concat({bytesFromHex("00 11223344 C1 0005 00CA018108"), Bytes(52, 0xEE)}));
    // The second exchange asks again on the channel the first one got.
    EXPECT_EQ(reports[2], concat({bytesFromHex("00 11223344 86 0008"), secondNonce, ee49}));
    EXPECT_NE(secondNonce, firstNonce);
    EXPECT_EQ(reports[3],
              concat({bytesFromHex("00 11223344 C1 003A"), Bytes(longCommand.begin(), longCommand.end() - 1)}));
    // The 58th byte alone, after report number, channel and sequence number: 6 + 1 + 58 = 65.
    EXPECT_EQ(reports[4], concat({bytesFromHex("00 11223344 00"), {longCommand.back()}, Bytes(58, 0xEE)}));
}

TEST_F(HidWireTest, OnlyTheTrueInitAnswerChoosesTheChannel)
{
    WireKey key([](const Bytes& frame, const ScriptedHidKey::Send& send) {
        if (isInit(frame)) {
            // Each of the first three wrong answers offers a channel of its own, so a wrongly
            // accepted one would show in the channel of the command. They come before the true
            // answer because the host may stop reading once it has that.
            send(initAnswer(frame, 0x0A0A0A0A, 0x01));           // another nonce
            send(initAnswer(frame, 0x0B0B0B0B, 0, 0x0C0C0C0C));  // another channel
            send(initAnswer(frame, 0x0D0D0D0D, 0, 0, 16));       // another length
            send(initialisationFrame(channelOf(frame), 0x90, 17, Bytes(17, 0))); // another command
            send(initAnswer(frame, allocatedChannel));
        } else {
            // Answers on whatever channel the command used, so the exchange succeeds even after a
            // wrong choice; the channel check at the end is what decides this test.
            send(initialisationFrame(channelOf(frame), hidFrameVendor, 2, bytesFromHex("90 00")));
        }
    });
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(exchangeWith(*device, getSerialCommand).result, 0x9000);
    const std::vector<Bytes> reports = key.receivedReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(channelOf(Bytes(reports[1].begin() + 1, reports[1].end())), allocatedChannel);
}

TEST_F(HidWireTest, WithoutAnInitAnswerTheCommandGoesOutOnTheBroadcastChannel)
{
    WireKey key([](const Bytes& frame, const ScriptedHidKey::Send& send) {
        if (!isInit(frame))
            send(initialisationFrame(channelOf(frame), hidFrameVendor, 2, bytesFromHex("90 00")));
    });
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    // The missing INIT answer costs waiting time but does not fail the exchange, and the key
    // replies on the broadcast channel because the command came on it.
    EXPECT_EQ(exchangeWith(*device, getSerialCommand).result, 0x9000);
    const std::vector<Bytes> reports = key.receivedReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(channelOf(Bytes(reports[1].begin() + 1, reports[1].end())), hidBroadcastChannelId);
}

TEST_F(HidWireTest, AFloodOfFramesDoesNotHoldTheInitForEver)
{
    // From the INIT on, the key sends frames of another channel without pause
    // and never answers the INIT; it stops only when the vendor command
    // arrives (or, should the host never send it, after a minute).
    std::atomic<bool> commandArrived = false;
    std::atomic<bool> floodGaveUp = false;
    std::thread flooder;
    WireKey key([&](const Bytes& frame, const ScriptedHidKey::Send& send) {
        if (isInit(frame)) {
            // The flood has its own thread so that the script can return and be called again for
            // the command that ends it. send is captured by copy because the script's parameter is
            // gone by then. Only one INIT may arrive: assigning to a std::thread that is still
            // joinable terminates the program.
            flooder = std::thread([&, send] {
                // Shaped like an INIT answer, but on 0x11223345, which is not the channel the INIT
                // went out on.
                const Bytes chatter = initialisationFrame(allocatedChannel ^ 1, hidFrameInit, 17, Bytes(17, 0));
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!commandArrived && send(chatter)) {
                    if (std::chrono::steady_clock::now() > giveUp) {
                        floodGaveUp = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            return;
        }
        commandArrived = true;
        send(initialisationFrame(channelOf(frame), hidFrameVendor, 2, bytesFromHex("90 00")));
    });
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    // The flood stops before the connection it writes to can close.
    commandArrived = true;
    // Must come before the ASSERT below: its early return would destroy a joinable std::thread,
    // which terminates the program. Joining a thread that was never started would throw, hence the
    // check.
    if (flooder.joinable())
        flooder.join();
    EXPECT_EQ(exchange.result, 0x9000);
    // Without this check, a host that gets to its command only because the flood ended after a
    // minute would pass as well.
    EXPECT_FALSE(floodGaveUp);
    const std::vector<Bytes> reports = key.receivedReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(channelOf(Bytes(reports[1].begin() + 1, reports[1].end())), hidBroadcastChannelId);
}

TEST_F(HidWireTest, FramesOfOtherChannelsSpendTheResponseBudget)
{
    // The answer starts, then other channels chatter for eight seconds before
    // the rest comes: more than the five seconds a response may take.
    WireKey key([](const Bytes& frame, const ScriptedHidKey::Send& send) {
        if (isInit(frame)) {
            send(initAnswer(frame, allocatedChannel));
            return;
        }
        // 100 bytes: 57 go out in the first frame and 43 are left for the continuation.
        const Bytes reply = concat({countingBytes(98), bytesFromHex("90 00")});
        send(initialisationFrame(allocatedChannel, hidFrameVendor, reply.size(), reply));
        const Bytes chatter = initialisationFrame(allocatedChannel ^ 1, hidFrameVendor, 2, bytesFromHex("6F 00"));
        // 80 pauses of 100 ms make the eight seconds. If each foreign frame started the wait
        // afresh, the gaps would never reach the limit and the exchange would end with 9000.
        for (int i = 0; i < 80; ++i) {
            if (!send(chatter))
                return; // the host gave up
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const Bytes rest(reply.begin() + hidInitPayloadSize, reply.end());
        send(bytesOfFrame(makeContinuationFrame(allocatedChannel, 0, rest.data(), rest.size())));
    });
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    const VendorExchange exchange = exchangeWith(*device, getSerialCommand);
    // The part already received is dropped: the caller's response buffer is not written at all.
    EXPECT_EQ(exchange.result, -5);
    EXPECT_EQ(exchange.response, untouchedResponse);
}

TEST_F(HidWireTest, AShortReportEndsTheExchange)
{
    WireKey key([](const Bytes& frame, const ScriptedHidKey::Send& send) {
        if (isInit(frame)) {
            send(initAnswer(frame, allocatedChannel));
            return;
        }
        const Bytes answer = initialisationFrame(allocatedChannel, hidFrameVendor, 2, bytesFromHex("90 00"));
        // Ten bytes are the 7-byte header, the whole status word and one filler byte. The answer
        // is all there, so it is the report's length alone that fails the exchange.
        send(Bytes(answer.begin(), answer.begin() + 10));
    });
    const std::unique_ptr<DeviceInterface> device = HidInterface::openDevice(key.nodePath(), exchangeDeadline());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(exchangeWith(*device, getSerialCommand).result, -5);
}

} // namespace
