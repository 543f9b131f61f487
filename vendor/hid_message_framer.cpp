/*
 * Hands out a message's frames in sending order, advancing one offset through the caller's buffer
 * until it reaches the length.
 */
#include "vendor/hid_message_framer.h"

#include <algorithm>

HidMessageFramer::HidMessageFramer(std::uint32_t channelId, unsigned char command, const unsigned char* message,
                                   std::size_t length) noexcept
    : channelId_(channelId)
    , command_(command)
    , message_(message)
    , length_(length)
{
}

bool HidMessageFramer::hasNextFrame() const noexcept
{
    // The flag gives an empty message its one frame, since offset 0 < length 0 is already false.
    return !initialisationTaken_ || offset_ < length_;
}

U2FHID_FRAME HidMessageFramer::nextFrame() noexcept
{
    if (!initialisationTaken_) {
        initialisationTaken_ = true;
        const std::size_t count = std::min(length_, hidInitPayloadSize);
        offset_ = count;
        // Announces the whole message's length, not this frame's count, so the receiver knows how
        // much follows.
        return makeInitialisationFrame(channelId_, command_, static_cast<std::uint16_t>(length_), message_, count);
    }
    const std::size_t count = std::min(length_ - offset_, hidContinuationPayloadSize);
    const U2FHID_FRAME frame = makeContinuationFrame(channelId_, nextSequence_++, message_ + offset_, count);
    offset_ += count;
    return frame;
}
