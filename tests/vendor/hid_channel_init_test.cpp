/*
 * Checks which frame allocatedChannelId takes for the answer to an INIT. Each refused case differs
 * from the valid answer in one property, so that property alone must lead to nullopt.
 */
#include <optional>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "vendor/hid_channel_init.h"

namespace {

const HidNonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes nonceBytes(nonce.begin(), nonce.end());
// Channel, protocol version, device version, capabilities.
const Bytes answerTail = bytesFromHex("0A0B0C0D 02 01 02 03 05");

U2FHID_FRAME frameOf(std::uint32_t channelId, unsigned char command, std::uint16_t length, const Bytes& payload)
{
    return makeInitialisationFrame(channelId, command, length, payload.data(), payload.size());
}

TEST(HidChannelInitTest, OnlyTheAnswerToOurInitAllocatesAChannel)
{
    struct Case {
        const char* description;
        U2FHID_FRAME frame;
        std::optional<std::uint32_t> allocated;
    };
    const Bytes answer = concat({nonceBytes, answerTail});
    // Only the last nonce byte differs, so a comparison that stopped short of it would be noticed.
    const Bytes otherNonce = concat({bytesFromHex("01 02 03 04 05 06 07 09"), answerTail});
    // The channel is expected with its first byte as the most significant. The case of another
    // length declares 16 but still carries 17 bytes.
    const Case cases[] = {
        {"the answer", frameOf(hidBroadcastChannelId, hidFrameInit, 17, answer), 0x0A0B0C0D},
        {"another nonce", frameOf(hidBroadcastChannelId, hidFrameInit, 17, otherNonce), std::nullopt},
        {"another channel", frameOf(0x0A0B0C0D, hidFrameInit, 17, answer), std::nullopt},
        {"another command", frameOf(hidBroadcastChannelId, hidFrameVendor, 17, answer), std::nullopt},
        {"another length", frameOf(hidBroadcastChannelId, hidFrameInit, 16, answer), std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.description);
        EXPECT_EQ(allocatedChannelId(test.frame, hidBroadcastChannelId, nonce), test.allocated);
    }
}

} // namespace
