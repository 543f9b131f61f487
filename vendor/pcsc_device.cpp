#include "vendor/pcsc_device.h"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/debug_print.h"

#include "vendor/atr_parser.h"
#include "vendor/pcsc_slot_path.h"

namespace {

// A short response APDU: up to 256 data bytes and the status word, as the
// card layer carries it.
constexpr std::size_t maxReplyLength = 256 + 2;

// The maker's token in the reader at the slot `path` names. The reader list
// comes first, so a malformed path is only noticed when the service has
// readers to offer.
std::unique_ptr<SmartCard> connectToSlotOf(std::string_view path, const Deadline& deadline)
{
    const std::vector<std::string> readers = PcscContext().listReaders();
    return connectToMakersToken(readerNameAtSlot(readers, slotIndexOfPath(path)), deadline);
}

bool isMakersAtr(const std::vector<unsigned char>& atr)
{
    try {
        return isPlovrinAtr(atr.data(), atr.size());
    } catch (const std::runtime_error& error) {
        traceFailure("the card's answer-to-reset: ", error.what());
        return false;
    }
}

} // namespace

std::unique_ptr<SmartCard> connectToMakersToken(std::string_view readerName, const Deadline& deadline)
{
    std::unique_ptr<SmartCard> card = SmartCard::connect(readerName, deadline);
    if (!isMakersAtr(card->atr(deadline)))
        throw PcscError("not the maker's token", SCARD_E_CARD_UNSUPPORTED);
    return card;
}

PcscDevice::PcscDevice(std::string_view path, const Deadline& deadline)
    : card(connectToSlotOf(path, deadline))
    , deadline(deadline)
{
}

PcscDevice::PcscDevice(std::unique_ptr<SmartCard> connectedCard, const Deadline& deadline) noexcept
    : card(std::move(connectedCard))
    , deadline(deadline)
{
}

int PcscDevice::ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength,
                                        std::string* response, unsigned short* statusWord)
{
    std::array<unsigned char, maxReplyLength> reply;
    const std::optional<std::size_t> replyLength =
        card->transmit(command, commandLength, reply.data(), reply.size(), deadline);
    if (!replyLength && deadline.hasPassed())
        return exchangeTimeout;
    if (!replyLength)
        return exchangeTransmitFailure;
    // A status word alone is refused on this transport.
    if (*replyLength < 2) {
        traceFailure("the card answered the vendor command with less than a status word");
        return exchangeTransmitFailure;
    }
    if (*replyLength == 2) {
        traceFailure("the card answered the vendor command with status word ", std::hex, (reply[0] << 8 | reply[1]),
                     " alone");
        return exchangeTransmitFailure;
    }
    *statusWord = static_cast<unsigned short>((reply[*replyLength - 2] << 8) | reply[*replyLength - 1]);
    response->assign(reinterpret_cast<const char*>(reply.data()), *replyLength - 2);
    return 0;
}

bool PcscDevice::isPlovrin() const
{
    const std::vector<unsigned char> atr = card->atr(deadline);
    return isPlovrinAtr(atr.data(), atr.size());
}
