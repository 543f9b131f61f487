/*
 * Reaches smart cards through the PC/SC service. Each card first establishes its own context, then
 * connects by reader name or by list position, and keeps the protocol header that its later
 * exchanges need. A failed step yields a null pointer or an empty result instead of an exception
 * from this code.
 */
#include "fido/pcsc_card.h"

#include "vendor/pcsc_service.h"
#include "vendor/pcsc_slot_path.h"

namespace Fido {

PcscContext::PcscContext() noexcept
{
    established_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
}

PcscContext::~PcscContext()
{
    if (established_)
        SCardReleaseContext(context_);
}

std::vector<char> PcscContext::listReaders() const
{
    return established_ ? listReaderNames(context_) : std::vector<char>();
}

std::unique_ptr<PcscCard> PcscCard::connect(const char* readerName)
{
    auto card = std::make_unique<PcscCard>(ConnectKey());
    if (!card->connectTo(readerName))
        return nullptr;
    return card;
}

std::unique_ptr<PcscCard> PcscCard::connectToSlot(int slot)
{
    auto card = std::make_unique<PcscCard>(ConnectKey());
    const std::vector<char> readers = card->context_.listReaders();
    // An empty list is ruled out before a name is looked up in it.
    if (readers.empty() || !card->connectTo(readerNameAtSlot(readers, slot)))
        return nullptr;
    return card;
}

bool PcscCard::connectTo(const char* readerName) noexcept
{
    DWORD activeProtocol = 0;
    if (!context_.isEstablished() || *readerName == '\0' ||
        SCardConnect(context_.get(), readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                     &activeProtocol) != SCARD_S_SUCCESS)
        return false;
    // Set before the protocol is checked: if that check fails, the factory drops the card and the
    // destructor still disconnects it.
    connected_ = true;
    const std::optional<SCARD_IO_REQUEST> protocolControl = protocolControlFor(activeProtocol);
    if (!protocolControl)
        return false;
    sendPci_ = *protocolControl;
    return true;
}

PcscCard::~PcscCard()
{
    // This runs before the members are destroyed, so the card is disconnected while its context is
    // still established.
    if (connected_)
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
}

std::optional<std::size_t> PcscCard::transmit(const unsigned char* command, std::size_t commandLength,
                                              unsigned char* reply, std::size_t replyCapacity) noexcept
{
    // Goes in as the room in `reply` and comes back as the number of bytes received.
    DWORD replyLength = static_cast<DWORD>(replyCapacity);
    if (SCardTransmit(card_, &sendPci_, command, static_cast<DWORD>(commandLength), nullptr, reply, &replyLength) !=
        SCARD_S_SUCCESS)
        return std::nullopt;
    return replyLength;
}

bool PcscCard::hold() noexcept
{
    // Waits while another program has a transaction on the card; a successful hold must be paired
    // with release().
    return SCardBeginTransaction(card_) == SCARD_S_SUCCESS;
}

void PcscCard::release() noexcept
{
    SCardEndTransaction(card_, SCARD_LEAVE_CARD);
}

std::vector<char> listPcscReaders()
{
    const PcscContext context;
    return context.listReaders();
}

} // namespace Fido
