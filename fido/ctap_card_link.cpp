#include "fido/ctap_card_link.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "common/debug_print.h"
#include "common/memory_wipe.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

// CTAPHID commands that libfido2 hands to a transport.
constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;

// The INIT answer libfido2 expects: the 8-byte nonce, a 4-byte channel id,
// the CTAPHID protocol version, three device version bytes, capability flags.
constexpr std::size_t initAnswerLength = 17;
constexpr std::size_t protocolVersionOffset = 12;
constexpr std::size_t capabilitiesOffset = 16;
constexpr std::uint8_t ctaphidProtocolVersion = 2;
constexpr std::uint8_t capabilityCbor = 0x04;
constexpr std::uint8_t capabilityNoU2fMessages = 0x08;

constexpr std::array<unsigned char, 14> selectFidoAid{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                                      0x00, 0x06, 0x47, 0x2F, 0x00, 0x01, 0x00};
constexpr std::string_view fido2Version = "FIDO_2_0";
constexpr std::string_view u2fVersion = "U2F_V2";

// NFCCTAP_MSG: CLA 0x80 (0x90 for every piece but the last), INS 0x10.
constexpr unsigned char claCtap = 0x80;
constexpr unsigned char claChaining = 0x10;
constexpr unsigned char insNfcctapMsg = 0x10;
constexpr std::size_t maxPieceLength = 240;
constexpr std::size_t apduHeaderLength = 5; // CLA INS P1 P2 Lc
// NFCCTAP_GETRESPONSE asks a busy authenticator for its answer.
constexpr std::array<unsigned char, 5> pollAuthenticator{0x80, 0x11, 0x00, 0x00, 0x00};
constexpr unsigned char insGetResponse = 0xC0;

constexpr std::uint16_t statusOk = 0x9000;
constexpr std::uint16_t statusKeepAlive = 0x9100;
constexpr unsigned char sw1MoreData = 0x61;
// A short response: up to 256 data bytes and the status word.
constexpr std::size_t maxShortReplyLength = 256 + 2;

// The applet's answer to its selection is a version name of a few bytes,
// which a card gives at once.
constexpr std::chrono::milliseconds selectionTimeLimit{1000};

constexpr std::size_t nonceLength = 8;

} // namespace

ApduResponse::~ApduResponse()
{
    clear();
}

bool ApduResponse::transmit(ApduCard& card, const unsigned char* command, std::size_t commandLength,
                            const Deadline& deadline) noexcept
{
    std::array<unsigned char, maxShortReplyLength> reply;
    const std::optional<std::size_t> replyLength =
        card.transmit(command, commandLength, reply.data(), reply.size(), deadline);
    if (!replyLength || *replyLength < 2 || *replyLength > reply.size())
        return false;
    const std::size_t dataLength = *replyLength - 2;
    status_ = static_cast<std::uint16_t>(reply[dataLength] << 8 | reply[dataLength + 1]);
    bool fits = true;
    if (status_ != statusKeepAlive) {
        fits = dataLength <= capacity - size_;
        if (fits) {
            std::copy_n(reply.begin(), dataLength, data_.begin() + size_);
            size_ += dataLength;
        }
    }
    wipeMemory(reply.data(), *replyLength);
    return fits;
}

bool ApduResponse::fetchRemainingData(ApduCard& card, const Deadline& deadline) noexcept
{
    while (status_ >> 8 == sw1MoreData) {
        if (deadline.hasPassed()) {
            traceFailure("the card was still answering in pieces when its time ran out");
            return false;
        }
        // Le = SW2; 0 asks for 256 bytes.
        const std::array<unsigned char, 5> getResponse{0x00, insGetResponse, 0x00, 0x00,
                                                       static_cast<unsigned char>(status_ & 0xFF)};
        const std::size_t sizeBefore = size_;
        if (!transmit(card, getResponse.data(), getResponse.size(), deadline))
            return false;
        // More data announced and none given: the card would keep this up.
        if (size_ == sizeBefore && status_ >> 8 == sw1MoreData) {
            traceFailure("the card announces more data and sends none");
            return false;
        }
    }
    return true;
}

void ApduResponse::clear() noexcept
{
    wipeMemory(data_.data(), size_);
    size_ = 0;
    status_ = 0;
}

FidoApplet selectFidoApplet(ApduCard& card, const Deadline& deadline) noexcept
{
    const Deadline selectionDeadline = Deadline::earlier(deadline, Deadline(selectionTimeLimit));
    ApduResponse answer;
    if (!answer.transmit(card, selectFidoAid.data(), selectFidoAid.size(), selectionDeadline) ||
        !answer.fetchRemainingData(card, selectionDeadline))
        return FidoApplet::Absent;
    if (answer.status() != statusOk) {
        traceFailure("the card refuses the FIDO applet's selection: status word ", std::hex, answer.status());
        return FidoApplet::Absent;
    }
    const std::string_view version(reinterpret_cast<const char*>(answer.data()), answer.size());
    if (version == fido2Version)
        return FidoApplet::Fido2;
    if (version == u2fVersion)
        return FidoApplet::U2f;
    traceFailure("the card's FIDO applet answers its selection with neither FIDO_2_0 nor U2F_V2");
    return FidoApplet::Absent;
}

CtapCardLink::CtapCardLink(CardConnector connect) noexcept
    : connect_(std::move(connect))
{
}

CtapCardLink::~CtapCardLink()
{
    forgetMessage();
    if (held_)
        card_->release();
}

int CtapCardLink::send(std::uint8_t command, const unsigned char* payload, std::size_t length) noexcept
{
    // A new exchange: nothing of an earlier one is left for receive.
    forgetMessage();
    response_.clear();
    const bool carried = (command == ctapInit && length == nonceLength) ||
                         (command == ctapCbor && length > 0 && length <= message_.size());
    if (!carried)
        return -1; // U2F messages, cancellation and malformed commands
    std::copy_n(payload, length, message_.begin());
    messageLength_ = length;
    command_ = command;
    return 0;
}

int CtapCardLink::receive(std::uint8_t command, unsigned char* buffer, std::size_t size, int ms) noexcept
{
    const Deadline deadline(ms >= 0 ? std::chrono::milliseconds(ms) : credentialListingLimit);
    int result = -1;
    if (command == command_ && readyCard(deadline)) {
        if (command == ctapInit) {
            applet_ = selectFidoApplet(*card_, deadline);
            result = writeInitAnswer(buffer, size);
        } else if (sendCtapMessage(deadline) && collectResponse(deadline)) {
            result = writeCtapAnswer(buffer, size);
        }
    }
    forgetMessage();
    response_.clear();
    return result;
}

// Connects on the first exchange, and holds the card from then on.
bool CtapCardLink::readyCard(const Deadline& deadline) noexcept
{
    if (card_ == nullptr) {
        try {
            card_ = connect_(deadline);
        } catch (const std::exception&) { // no memory
        }
        if (card_ == nullptr)
            return false;
    }
    if (!held_)
        held_ = card_->hold(deadline);
    return held_;
}

bool CtapCardLink::sendCtapMessage(const Deadline& deadline) noexcept
{
    std::array<unsigned char, apduHeaderLength + maxPieceLength + 1> apdu;
    for (std::size_t offset = 0; offset < messageLength_;) {
        const std::size_t pieceLength = std::min(messageLength_ - offset, maxPieceLength);
        const bool isLast = offset + pieceLength == messageLength_;
        apdu[0] = isLast ? claCtap : claCtap | claChaining;
        apdu[1] = insNfcctapMsg;
        apdu[2] = 0x00;
        apdu[3] = 0x00;
        apdu[4] = static_cast<unsigned char>(pieceLength);
        std::copy_n(message_.begin() + offset, pieceLength, apdu.begin() + apduHeaderLength);
        apdu[apduHeaderLength + pieceLength] = 0x00; // Le: as much as the card has
        const std::size_t apduLength = apduHeaderLength + pieceLength + 1;
        const bool transmitted = response_.transmit(*card_, apdu.data(), apduLength, deadline);
        wipeMemory(apdu.data(), apduLength);
        if (!transmitted)
            return false;
        offset += pieceLength;
        // The card acknowledges each piece of a chain before the last.
        if (!isLast) {
            if (response_.status() != statusOk) {
                traceFailure("the card refuses a piece of a chained command: status word ", std::hex,
                             response_.status());
                return false;
            }
            response_.clear();
        }
    }
    return true;
}

bool CtapCardLink::collectResponse(const Deadline& deadline) noexcept
{
    while (response_.status() == statusKeepAlive) {
        if (deadline.hasPassed()) {
            traceFailure("the card was still busy (91 00) when its time ran out");
            return false;
        }
        if (!response_.transmit(*card_, pollAuthenticator.data(), pollAuthenticator.size(), deadline))
            return false;
    }
    if (!response_.fetchRemainingData(*card_, deadline))
        return false;
    if (response_.status() != statusOk) {
        traceFailure("the card answered with status word ", std::hex, response_.status());
        return false;
    }
    return true;
}

int CtapCardLink::writeInitAnswer(unsigned char* buffer, std::size_t size) const noexcept
{
    if (size != initAnswerLength || applet_ == FidoApplet::Absent)
        return -1;
    std::fill_n(buffer, size, 0); // channel id and device version: none on a card
    std::copy_n(message_.begin(), nonceLength, buffer);
    buffer[protocolVersionOffset] = ctaphidProtocolVersion;
    // A card that answers "U2F_V2" may still speak CTAP2: libfido2 asks for
    // its authenticator information and falls back to U2F when that fails.
    buffer[capabilitiesOffset] =
        applet_ == FidoApplet::Fido2 ? capabilityCbor | capabilityNoU2fMessages : capabilityCbor;
    return static_cast<int>(initAnswerLength);
}

int CtapCardLink::writeCtapAnswer(unsigned char* buffer, std::size_t size) const noexcept
{
    // At least the CTAP status byte.
    if (response_.size() == 0 || response_.size() > size)
        return -1;
    std::copy_n(response_.data(), response_.size(), buffer);
    return static_cast<int>(response_.size());
}

// The kept command may hold the PIN's hash, encrypted, or a PIN token's proof.
void CtapCardLink::forgetMessage() noexcept
{
    wipeMemory(message_.data(), messageLength_);
    messageLength_ = 0;
    command_.reset();
}

} // namespace Fido
