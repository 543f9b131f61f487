#include "vendor/pcsc_device.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/scope_guard.h"
#include "vendor/atr_parser.h"
#include "vendor/pcsc_service.h"
#include "vendor/pcsc_slot_path.h"

namespace {

constexpr std::size_t maxReplyLength = 256;

} // namespace

PcscDevice::PcscDevice(std::string_view path)
{
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardEstablishContext");
    ScopeFailureAction releaseContext([this] { SCardReleaseContext(context); });

    // The reader list comes first, so a malformed path is only noticed when
    // the service has readers to offer.
    const std::vector<char> readers = listReaderNames(context);
    if (readers.empty())
        throw std::runtime_error("SCardListReaders");
    const char* const readerName = readerNameAtSlot(readers, slotIndexOfPath(path));

    DWORD activeProtocol = 0;
    if (SCardConnect(context, readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &activeProtocol) != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardConnect");
    ScopeFailureAction disconnectCard([this] { SCardDisconnect(card, SCARD_LEAVE_CARD); });

    const std::optional<SCARD_IO_REQUEST> protocolControl = protocolControlFor(activeProtocol);
    if (!protocolControl)
        throw std::runtime_error("bad protocol");
    sendPci = *protocolControl;
}

PcscDevice::~PcscDevice()
{
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

int PcscDevice::ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength,
                                        std::string* response, unsigned short* statusWord)
{
    std::array<unsigned char, maxReplyLength> reply;
    DWORD replyLength = reply.size();
    if (SCardTransmit(card, &sendPci, command, commandLength, nullptr, reply.data(), &replyLength) !=
        SCARD_S_SUCCESS)
        return exchangeTransmitFailure;
    // A status word alone is refused on this transport.
    if (replyLength <= 2)
        return exchangeTransmitFailure;
    *statusWord = static_cast<unsigned short>((reply[replyLength - 2] << 8) | reply[replyLength - 1]);
    response->assign(reinterpret_cast<const char*>(reply.data()), replyLength - 2);
    return 0;
}

bool PcscDevice::isPlovrin() const
{
    std::array<unsigned char, maxAtrLength> atr{};
    DWORD atrLength = atr.size();
    DWORD state = 0;
    DWORD protocol = 0;
    if (SCardStatus(card, nullptr, nullptr, &state, &protocol, atr.data(), &atrLength) != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardStatus");
    return isPlovrinAtr(atr.data(), atrLength);
}
