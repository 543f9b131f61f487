// When a key that refused a request as busy has finished the other
// program's transaction, read from the reports that pass this program's
// handle.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ctaphid_frames.h"
#include "vendor/other_transaction_watch.h"

namespace {

constexpr unsigned char hidFrameCbor = 0x90;
constexpr unsigned char hidFrameKeepAlive = 0xBB;
constexpr std::uint32_t thirdChannel = 0x00000044;

// The index of the report that ends the other transaction, if one does.
std::optional<std::size_t> endOf(const Frames& reports)
{
    // The watch is given this program's own channel, whose reports must not count as the other
    // program's answer.
    OtherTransactionWatch watch(channel);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Returns at the first end, so reports behind it are not examined.
        if (watch.answerEnded(reports[i]))
            return i;
    }
    return std::nullopt;
}

Frames otherAnswer(std::size_t length)
{
    return messageFrames(Bytes(length, 0xA5), length, hidFrameCbor, otherChannel);
}

Frames keepAlive(std::uint32_t channelId = otherChannel)
{
    const unsigned char processing = 0x01;
    return {makeInitialisationFrame(channelId, hidFrameKeepAlive, 1, &processing, 1)};
}

TEST(OtherTransactionWatchTest, TheTransactionEndsWithTheLastReportOfItsAnswer)
{
    // Zeros will do, since the cases depend on channel, command, length and sequence number, not
    // on payload.
    const unsigned char longInitAnswer[17] = {};
    struct Case {
        const char* description;
        Frames reports;
        std::optional<std::size_t> end;
    };
    // Ends are indexes from 0. An answer of 57 + 59 + 1 = 117 bytes needs three reports and ends
    // at 2; two keep-alives before a one-report answer also give 2. An ERROR frame ends the
    // transaction only on the other program's channel: on the third channel it is passed over, and
    // the answer behind it ends at 1. In the last two cases no end may be reported, because a
    // continuation skips sequence number 0 or the first report, with the length, was not seen.
    const Case cases[] = {
        {"an answer in one report", otherAnswer(20), 0},
        {"an answer filling one report", otherAnswer(hidInitPayloadSize), 0},
        {"an answer in three reports", otherAnswer(hidInitPayloadSize + hidContinuationPayloadSize + 1), 2},
        {"keep-alives while the other program waits for a touch", joined({keepAlive(), keepAlive(), otherAnswer(5)}),
         2},
        {"this program's own reports",
         joined({messageFrames(Bytes(3, 1), 3, hidFrameCbor, channel), keepAlive(channel)}), std::nullopt},
        {"a third program's INIT, answered during the transaction",
         joined({{makeInitialisationFrame(thirdChannel, hidFrameInit, 17, longInitAnswer, 17)}, otherAnswer(5)}), 1},
        {"a third program refused as busy", joined({{errorFrame(0x06, thirdChannel)}, otherAnswer(5)}), 1},
        {"the other request ending in an error", {errorFrame(0x04, otherChannel)}, 0},
        {"the answer's continuation out of sequence",
         joined({{otherAnswer(100).at(0)}, {makeContinuationFrame(otherChannel, 1, longInitAnswer, 1)}}),
         std::nullopt},
        {"the middle of an answer begun before the watch",
         {otherAnswer(200).at(1), otherAnswer(200).at(2)}, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.description);
        EXPECT_EQ(endOf(test.reports), test.end);
    }
}

} // namespace
