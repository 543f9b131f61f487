/*
 * Packs one slice of an outgoing message per call into a fixed-size frame and decodes header
 * fields of a frame; splitting the message and numbering the slices are left to the caller.
 */
#include "vendor/u2fhid_frame.h"

#include <algorithm>

namespace {

void writeChannelId(U2FHID_FRAME& frame, std::uint32_t channelId) noexcept
{
    frame.bytes[0] = static_cast<unsigned char>(channelId >> 24);
    frame.bytes[1] = static_cast<unsigned char>(channelId >> 16);
    frame.bytes[2] = static_cast<unsigned char>(channelId >> 8);
    frame.bytes[3] = static_cast<unsigned char>(channelId);
}

} // namespace

std::uint32_t U2FHID_FRAME::channelId() const noexcept
{
    // Each byte is widened before shifting: as a promoted int, a first byte of 0x80 or more would
    // not fit when shifted by 24.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::size_t U2FHID_FRAME::messageLength() const noexcept
{
    // Meaningful only if isInitialisation(), as a continuation has payload here; 0x01, 0x2C gives
    // 300.
    return (std::size_t{bytes[5]} << 8) | std::size_t{bytes[6]};
}

U2FHID_FRAME makeInitialisationFrame(std::uint32_t channelId, unsigned char command, std::uint16_t messageLength,
                                     const unsigned char* payload, std::size_t count) noexcept
{
    U2FHID_FRAME frame;
    // Must come first, since it overwrites the whole frame, header included.
    frame.bytes.fill(hidFrameFiller);
    writeChannelId(frame, channelId);
    frame.bytes[4] = command;
    frame.bytes[5] = static_cast<unsigned char>(messageLength >> 8);
    frame.bytes[6] = static_cast<unsigned char>(messageLength);
    // Bytes past 57 are dropped silently; a 100-byte message leaves 43 for a continuation.
    std::copy_n(payload, std::min(count, hidInitPayloadSize), frame.bytes.begin() + 7);
    return frame;
}

U2FHID_FRAME makeContinuationFrame(std::uint32_t channelId, unsigned char sequence, const unsigned char* payload,
                                   std::size_t count) noexcept
{
    U2FHID_FRAME frame;
    frame.bytes.fill(hidFrameFiller);
    writeChannelId(frame, channelId);
    // Stored unmasked, so a value above 127 would read back as an initialisation frame.
    frame.bytes[4] = sequence;
    std::copy_n(payload, std::min(count, hidContinuationPayloadSize), frame.bytes.begin() + 5);
    return frame;
}
