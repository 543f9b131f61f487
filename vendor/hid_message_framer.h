#pragma once

#include <cstddef>
#include <cstdint>

#include "vendor/u2fhid_frame.h"

// The longest message the framing can carry: the initialisation frame and 128
// continuation frames, whose sequence numbers must keep the high bit clear.
inline constexpr std::size_t hidMaxMessageLength = hidInitPayloadSize + 128 * hidContinuationPayloadSize;

// Cuts an outgoing message into its initialisation frame and the continuation
// frames that follow it, one frame at a time. An empty message is one
// initialisation frame.
class HidMessageFramer {
public:
    // `message` must stay valid while frames are taken; `length` is at most
    // hidMaxMessageLength.
    HidMessageFramer(std::uint32_t channelId, unsigned char command, const unsigned char* message,
                     std::size_t length) noexcept;

    bool hasNextFrame() const noexcept;
    U2FHID_FRAME nextFrame() noexcept;

private:
    std::uint32_t channelId_;
    unsigned char command_;
    const unsigned char* message_;
    std::size_t length_;
    std::size_t offset_ = 0;
    bool initialisationTaken_ = false;
    unsigned char nextSequence_ = 0;
};
