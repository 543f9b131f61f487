/*
 * Runs a three-stage state machine over the frames of one channel. The first initialisation frame
 * fixes the command and the expected length; continuation frames must then follow in sequence
 * until that many bytes are in the buffer. Success and failure both end in Complete, and the sign
 * of result_ tells them apart. Nothing resets the stage, so an assembler serves one response.
 */
#include "vendor/hid_response_assembler.h"

#include <algorithm>

#include "vendor/device_interface.h"

HidResponseAssembler::HidResponseAssembler(std::uint32_t channelId) noexcept
    : channelId_(channelId)
{
}

void HidResponseAssembler::addFrame(const U2FHID_FRAME& frame) noexcept
{
    if (stage_ == Stage::Complete || frame.channelId() != channelId_)
        return;
    if (stage_ == Stage::AwaitingStart)
        startResponse(frame);
    else
        continueResponse(frame);
}

bool HidResponseAssembler::isComplete() const noexcept
{
    return stage_ == Stage::Complete;
}

int HidResponseAssembler::result() const noexcept
{
    return result_;
}

std::string_view HidResponseAssembler::responseData() const noexcept
{
    if (stage_ != Stage::Complete || result_ < 0)
        return {};
    // finishResponse() accepts no fewer than two bytes, so the subtraction cannot wrap; a status
    // word alone gives an empty view.
    return {reinterpret_cast<const char*>(buffer_.data()), receivedLength_ - 2};
}

unsigned short HidResponseAssembler::statusWord() const noexcept
{
    return stage_ != Stage::Complete || result_ < 0 ? 0 : static_cast<unsigned short>(result_);
}

void HidResponseAssembler::startResponse(const U2FHID_FRAME& frame) noexcept
{
    // Stray continuation frames, left over from an earlier message, come
    // before the response's first frame.
    if (!frame.isInitialisation())
        return;
    responseCommand_ = frame.commandOrSequence();
    if (responseCommand_ == hidFrameError) {
        const unsigned char errorCode = frame.initPayload()[0];
        // Code 0 would negate to 0 and read as a status word, so it becomes a transmit failure;
        // code 6 gives -6, hidChannelBusy.
        fail(errorCode == 0 ? exchangeTransmitFailure : -errorCode);
        return;
    }
    // This cap keeps appendPayload() inside buffer_, however much the key announces.
    expectedLength_ = std::min(frame.messageLength(), hidMaxResponseLength);
    // Set before appending, because a response that fits in this frame moves the stage on to
    // Complete in there.
    stage_ = Stage::AwaitingContinuation;
    appendPayload(frame.initPayload(), hidInitPayloadSize);
}

void HidResponseAssembler::continueResponse(const U2FHID_FRAME& frame) noexcept
{
    // An initialisation frame has the high bit set and never matches.
    if (frame.commandOrSequence() != nextSequence_) {
        fail(hidInvalidSequence);
        return;
    }
    ++nextSequence_;
    appendPayload(frame.continuationPayload(), hidContinuationPayloadSize);
}

void HidResponseAssembler::appendPayload(const unsigned char* payload, std::size_t available) noexcept
{
    // The last frame may hold more than is missing: with 60 bytes expected and 57 received, 3 are
    // taken.
    const std::size_t count = std::min(expectedLength_ - receivedLength_, available);
    std::copy_n(payload, count, buffer_.begin() + static_cast<std::ptrdiff_t>(receivedLength_));
    receivedLength_ += count;
    if (receivedLength_ == expectedLength_)
        finishResponse();
}

void HidResponseAssembler::finishResponse() noexcept
{
    // A keep-alive or any other command in place of the vendor command's
    // answer ends the exchange as well.
    if (responseCommand_ != hidFrameVendor || receivedLength_ < 2) {
        fail(exchangeTransmitFailure);
        return;
    }
    stage_ = Stage::Complete;
    // High byte first: 0x90 0x00 gives 0x9000, and two bytes can never make a negative result.
    result_ = (buffer_[receivedLength_ - 2] << 8) | buffer_[receivedLength_ - 1];
}

void HidResponseAssembler::fail(int error) noexcept
{
    stage_ = Stage::Complete;
    result_ = error;
}
