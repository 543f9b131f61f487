/*
 * Follows one foreign answer at a time, counting down the bytes its first frame announced. An
 * initialisation frame on another channel drops the answer being followed, and so does a
 * continuation from the wrong channel or out of sequence, so an answer with a gap does not count
 * as ended.
 */
#include "vendor/other_transaction_watch.h"

#include <algorithm>

namespace {

constexpr unsigned char hidFrameKeepAlive = 0xBB;
constexpr unsigned char errorChannelBusy = 0x06;

} // namespace

OtherTransactionWatch::OtherTransactionWatch(std::uint32_t ownChannel) noexcept
    : ownChannel_(ownChannel)
{
}

bool OtherTransactionWatch::answerEnded(const U2FHID_FRAME& report) noexcept
{
    if (report.channelId() == ownChannel_)
        return false;
    if (!report.isInitialisation())
        return continueAnswer(report);

    answeringChannel_.reset();
    switch (report.commandOrSequence()) {
    case hidFrameKeepAlive: // still working on the other program's request
    case hidFrameInit:      // answered whatever the key is doing
        return false;
    case hidFrameError:
        return report.initPayload()[0] != errorChannelBusy;
    default:
        break;
    }
    if (report.messageLength() <= hidInitPayloadSize)
        return true;
    answeringChannel_ = report.channelId();
    bytesToCome_ = report.messageLength() - hidInitPayloadSize;
    nextSequence_ = 0;
    return false;
}

bool OtherTransactionWatch::continueAnswer(const U2FHID_FRAME& report) noexcept
{
    // An empty answeringChannel_ differs from every channel, so continuations whose start was not
    // seen stop here.
    if (report.channelId() != answeringChannel_ || report.commandOrSequence() != nextSequence_) {
        answeringChannel_.reset();
        return false;
    }
    ++nextSequence_;
    // The subtraction is capped because the last frame is usually padded, and the unsigned count
    // would wrap below zero.
    bytesToCome_ -= std::min(bytesToCome_, hidContinuationPayloadSize);
    if (bytesToCome_ > 0)
        return false;
    answeringChannel_.reset();
    return true;
}
