/*
 * Feeds lists of frames to the response assembler and checks when it calls the response complete
 * and what it then reports. assemble gives every frame of a list to one assembler and returns a
 * snapshot of its state, which the tables compare for answered, failed and unfinished exchanges.
 * The test of the length cut drives the assembler itself, because it must know at which frame the
 * response became complete.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "ctaphid_frames.h"
#include "vendor/device_interface.h"
#include "vendor/hid_response_assembler.h"

namespace {

struct Outcome {
    bool complete;
    int result;
    std::string data;
    unsigned short statusWord;
};

// Goes on feeding after completion, which lets a case show that later frames change nothing. The
// data is copied into a string because the assembler ends with this call.
Outcome assemble(const Frames& frames)
{
    HidResponseAssembler assembler(channel);
    for (const U2FHID_FRAME& frame : frames)
        assembler.addFrame(frame);
    return {assembler.isComplete(), assembler.result(), std::string(assembler.responseData()),
            assembler.statusWord()};
}

struct AssemblyCase {
    const char* description;
    Frames frames;
    int result;
    std::string data;
};

TEST(HidResponseAssemblerTest, ResultsOfCompleteResponses)
{
    // 200 bytes split as 57 + 59 + 59 + 25, the four frames that the cases below take apart.
    const Bytes longReply = concat({countingBytes(198), bytesFromHex("90 00")});
    // 60 bytes: the first frame carries 57 data bytes, the continuation the 58th and both bytes of
    // the status word.
    const Bytes twoFrameReply = concat({countingBytes(58), bytesFromHex("63 C2")});
    const Frames longFrames = messageFrames(longReply);
    const Frames foreign = messageFrames(bytesFromHex("6F 00"), 2, hidFrameVendor, otherChannel);
    const Frames keepAlive = messageFrames(bytesFromHex("01"), 1, 0xBB);

    // An ERROR frame's code comes back negated, 0x06 as -6; code 0 has no negative form and is
    // reported as a transmit failure. A failure leaves no data, even when a first frame with 57
    // bytes had already been taken.
    const AssemblyCase cases[] = {
        {"status word only", messageFrames(bytesFromHex("90 00")), 0x9000, ""},
        {"data and status word", messageFrames(bytesFromHex("00 12 D6 87 6A 82")), 0x6A82,
         textOf(bytesFromHex("00 12 D6 87"))},
        {"status word in a continuation frame", messageFrames(twoFrameReply), 0x63C2, textOf(countingBytes(58))},
        {"four frames", longFrames, 0x9000, textOf(countingBytes(198))},
        {"one byte", messageFrames(bytesFromHex("90")), exchangeTransmitFailure, ""},
        {"no byte", messageFrames({}), exchangeTransmitFailure, ""},
        {"ERROR frame 0x06", {errorFrame(0x06)}, -6, ""},
        {"ERROR frame 0xFF", {errorFrame(0xFF)}, -255, ""},
        {"ERROR frame 0", {errorFrame(0x00)}, exchangeTransmitFailure, ""},
        {"keep-alive instead of the answer", joined({keepAlive, messageFrames(bytesFromHex("90 00"))}),
         exchangeTransmitFailure, ""},
        {"another command's answer", messageFrames(bytesFromHex("90 00"), 2, 0x90), exchangeTransmitFailure, ""},
        {"other channels before and between",
         joined({foreign, {errorFrame(0x06, otherChannel)}, {longFrames[0]}, foreign,
                 Frames(longFrames.begin() + 1, longFrames.end())}),
         0x9000, textOf(countingBytes(198))},
        {"continuation frames before the start are stray",
         joined({{makeContinuationFrame(channel, 0, longReply.data(), 59)}, messageFrames(bytesFromHex("90 00"))}),
         0x9000, ""},
        {"continuation out of sequence",
         {longFrames[0], longFrames[2]}, hidInvalidSequence, ""},
        {"initialisation frame in the middle",
         {longFrames[0], messageFrames(bytesFromHex("90 00"))[0]}, hidInvalidSequence, ""},
        {"ERROR frame in the middle", {longFrames[0], errorFrame(0x06)}, hidInvalidSequence, ""},
        {"frames after the answer are ignored", joined({messageFrames(bytesFromHex("90 00")), {errorFrame(0x06)}}),
         0x9000, ""},
    };
    for (const AssemblyCase& test : cases) {
        SCOPED_TRACE(test.description);
        const Outcome outcome = assemble(test.frames);
        // Failures count as complete too; otherwise a caller that waits for completion would wait
        // on after the outcome is settled.
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.result, test.result);
        EXPECT_EQ(outcome.data, test.data);
        EXPECT_EQ(outcome.statusWord, test.result < 0 ? 0 : test.result);
    }
}

TEST(HidResponseAssemblerTest, WaitsForEveryDeclaredByte)
{
    const Frames frames = messageFrames(concat({countingBytes(198), bytesFromHex("90 00")}));
    // The last list holds 57 + 59 + 59 = 175 of the 200 declared bytes.
    const Frames cases[] = {
        {},
        messageFrames(bytesFromHex("90 00"), 2, hidFrameVendor, otherChannel),
        {makeContinuationFrame(channel, 0, frames[1].continuationPayload(), 59)},
        Frames(frames.begin(), frames.end() - 1),
    };
    for (const Frames& incomplete : cases)
        EXPECT_FALSE(assemble(incomplete).complete) << incomplete.size() << " frames";
}

TEST(HidResponseAssemblerTest, ALongerDeclaredLengthIsCutTo4096Bytes)
{
    // 4094 data bytes and a status word, then bytes past the cut.
    const Bytes reply = concat({countingBytes(4094), bytesFromHex("91 23"), Bytes(5000 - 4096, 0xAB)});
    const Frames frames = messageFrames(reply, 5000);

    HidResponseAssembler assembler(channel);
    std::size_t framesTaken = 0;
    // Stops at the frame that completes the response, so framesTaken counts the frames needed; the
    // size check ends the loop if completion never comes.
    while (!assembler.isComplete() && framesTaken < frames.size())
        assembler.addFrame(frames[framesTaken++]);

    // One frame fewer would hold only 57 + 68 * 59 = 4069 bytes.
    EXPECT_EQ(framesTaken, 70u); // 57 + 69 * 59 >= 4096
    // 91 23 are the last two bytes before the cut, so the status word is looked for at the end of
    // the 4096 bytes kept, not among the 0xAB bytes behind them.
    EXPECT_EQ(assembler.result(), 0x9123);
    EXPECT_EQ(std::string(assembler.responseData()), textOf(countingBytes(4094)));
}

} // namespace
