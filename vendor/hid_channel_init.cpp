#include "vendor/hid_channel_init.h"

#include <algorithm>

namespace {

// The nonce, the channel identifier, the protocol version, three device
// version bytes and the capability flags.
constexpr std::size_t initAnswerLength = 17;

} // namespace

std::optional<std::uint32_t> allocatedChannelId(const U2FHID_FRAME& frame, std::uint32_t channelId,
                                                const HidNonce& nonce) noexcept
{
    const unsigned char* const payload = frame.initPayload();
    if (frame.channelId() != channelId || frame.commandOrSequence() != hidFrameInit ||
        frame.messageLength() != initAnswerLength || !std::equal(nonce.begin(), nonce.end(), payload))
        return std::nullopt;
    const unsigned char* const allocated = payload + hidNonceSize;
    return (std::uint32_t{allocated[0]} << 24) | (std::uint32_t{allocated[1]} << 16) |
           (std::uint32_t{allocated[2]} << 8) | std::uint32_t{allocated[3]};
}
