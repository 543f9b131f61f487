/*
 * Cuts messages into 64-byte frames and compares the result byte for byte. framesOf runs the
 * framer until it reports no further frame, and the tests feed it messages at the lengths where
 * the number of frames or the filling changes.
 */
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "vendor/hid_message_framer.h"

namespace {

constexpr std::uint32_t channel = 0x01020304;

std::vector<Bytes> framesOf(const Bytes& message, unsigned char command = hidFrameVendor)
{
    std::vector<Bytes> frames;
    HidMessageFramer framer(channel, command, message.data(), message.size());
    while (framer.hasNextFrame()) {
        const U2FHID_FRAME frame = framer.nextFrame();
        frames.emplace_back(frame.bytes.begin(), frame.bytes.end());
        // The longest message takes 129 frames, so a framer that never finishes stops here with
        // 201 and fails the size check instead of hanging the test.
        if (frames.size() > 200)
            break;
    }
    return frames;
}

Bytes filler(std::size_t count)
{
    return Bytes(count, hidFrameFiller);
}

TEST(HidMessageFramerTest, AShortCommandIsOneInitialisationFrameFilledWithEE)
{
    const std::vector<Bytes> frames = framesOf(bytesFromHex("00 CA 01 81 08"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], concat({bytesFromHex("01 02 03 04 C1 00 05 00 CA 01 81 08"), filler(52)}));
}

TEST(HidMessageFramerTest, AnEmptyMessageIsStillOneFrame)
{
    const std::vector<Bytes> frames = framesOf({}, hidFrameInit);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], concat({bytesFromHex("01 02 03 04 86 00 00"), filler(57)}));
}

TEST(HidMessageFramerTest, FiftySevenBytesFillOneFrameAndTheFiftyEighthNeedsAContinuation)
{
    const Bytes full = countingBytes(57, 1);
    std::vector<Bytes> frames = framesOf(full);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], concat({bytesFromHex("01 02 03 04 C1 00 39"), full}));

    const Bytes longer = countingBytes(58, 1);
    frames = framesOf(longer);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], concat({bytesFromHex("01 02 03 04 C1 00 3A"), full}));
    // Here 3A is the value of the 58th byte, not a length: a continuation header is only channel
    // and sequence number, 5 bytes, which with 1 message byte and 58 filler bytes makes 64.
    EXPECT_EQ(frames[1], concat({bytesFromHex("01 02 03 04 00 3A"), filler(58)}));
}

TEST(HidMessageFramerTest, TheLongestMessageEndsWithSequenceNumber127)
{
    const Bytes message = countingBytes(hidMaxMessageLength);
    const std::vector<Bytes> frames = framesOf(message);
    // 57 + 128 * 59 = 7609, so the last frame is exactly full and the reassembly below has no
    // filler to cut off.
    ASSERT_EQ(frames.size(), 129u);
    EXPECT_EQ(frames[0][5], 0x1D); // bcnt 7609 = 0x1DB9
    EXPECT_EQ(frames[0][6], 0xB9);

    Bytes reassembled(frames[0].begin() + 7, frames[0].end());
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i][4], i - 1);
        reassembled.insert(reassembled.end(), frames[i].begin() + 5, frames[i].end());
    }
    EXPECT_EQ(reassembled, message);
}

} // namespace
