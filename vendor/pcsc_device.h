#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "vendor/device_interface.h"
#include "vendor/smart_card.h"

// Connects to the card in the reader called `readerName` by `deadline`, and
// only when the card's answer-to-reset is the maker's: nothing this program
// sends reaches another maker's card, whatever reader it was put in. Throws
// PcscError as SmartCard::connect, "SCardStatus", or "not the maker's token".
std::unique_ptr<SmartCard> connectToMakersToken(std::string_view readerName, const Deadline& deadline);

// The vendor channel to a token behind a PC/SC reader: a shared-mode
// connection to the card of its own, released by the destructor. Nothing on
// it waits beyond the deadline it was opened with.
class PcscDevice : public DeviceInterface {
public:
    // Connects to the maker's token in the reader that `path`
    // ("pcsc://slotN") names, N counting readers in list order. Throws
    // std::runtime_error on every PC/SC failure, for another maker's card and
    // for a path without the prefix; a bad index passes std::stoi's exception
    // through.
    PcscDevice(std::string_view path, const Deadline& deadline);
    // Over a card already connected.
    PcscDevice(std::unique_ptr<SmartCard> card, const Deadline& deadline) noexcept;
    // Leaves the card powered and in place.
    ~PcscDevice() override = default;

    // Returns 0 on success, -5 when the card has not answered by the
    // deadline, -127 when the transmission fails otherwise or the reply is no
    // more than a status word.
    int ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength, std::string* response,
                                unsigned short* statusWord) override;

    // Whether the card's ATR carries the maker's historical bytes. Throws
    // std::runtime_error when the status cannot be read or the ATR is
    // malformed.
    bool isPlovrin() const;

private:
    std::unique_ptr<SmartCard> card;
    Deadline deadline;
};
