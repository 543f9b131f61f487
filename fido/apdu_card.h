#pragma once

#include <cstddef>
#include <optional>

namespace Fido {

// A smart card as the CTAP link sees it: it carries ISO/IEC 7816-4 command
// APDUs and can be held against every other client of the card.
class ApduCard {
public:
    ApduCard() = default;
    ApduCard(const ApduCard&) = delete;
    ApduCard& operator=(const ApduCard&) = delete;
    virtual ~ApduCard() = default;

    // Sends one command APDU and stores the whole response APDU (data, SW1,
    // SW2) in `reply`. Its length, or nothing when the transmission fails.
    virtual std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength,
                                                unsigned char* reply, std::size_t replyCapacity) noexcept = 0;

    // Keeps other clients off the card until release(); false when the card
    // cannot be held.
    virtual bool hold() noexcept = 0;
    virtual void release() noexcept = 0;
};

} // namespace Fido
