#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/deadline.h"
#include "vendor/smart_card.h"

namespace Fido {

// What a card answers to the selection of the FIDO applet.
enum class FidoApplet {
    Absent, // no FIDO applet, or no card to ask
    U2f,    // "U2F_V2": U2F, and possibly CTAP2 as well
    Fido2,  // "FIDO_2_0": CTAP2 only
};

// A response that may come in several response APDUs: the data they carried,
// in order, and the status word of the last one. Its memory is wiped when it
// is cleared or destroyed.
class ApduResponse {
public:
    // Larger than any CTAP message libfido2 reads.
    static constexpr std::size_t capacity = 4096;

    ApduResponse() = default;
    ApduResponse(const ApduResponse&) = delete;
    ApduResponse& operator=(const ApduResponse&) = delete;
    ~ApduResponse();

    // Transmits `command` and adds the data of its response. A keep-alive's
    // data (status 9100) is the authenticator's progress, not part of the
    // message, and is dropped. False when the transmission fails, the card
    // has not answered by `deadline` or the data would not fit.
    bool transmit(ApduCard& card, const unsigned char* command, std::size_t commandLength,
                  const Deadline& deadline) noexcept;
    // Fetches with GET RESPONSE the data the card announced with 61xx, until
    // `deadline`. False when the card keeps announcing data it does not send.
    bool fetchRemainingData(ApduCard& card, const Deadline& deadline) noexcept;
    void clear() noexcept;

    const unsigned char* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return size_; }
    std::uint16_t status() const noexcept { return status_; }

private:
    std::array<unsigned char, capacity> data_;
    std::size_t size_ = 0;
    std::uint16_t status_ = 0;
};

// Selects the FIDO applet (AID A0 00 00 06 47 2F 00 01) on `card` by
// `deadline`; a card that keeps announcing more of its answer for a second is
// taken to have none.
FidoApplet selectFidoApplet(ApduCard& card, const Deadline& deadline) noexcept;

// Connects to the card of a link when it first exchanges, by the deadline it
// is given; nothing when the card cannot be reached.
using CardConnector = std::function<std::unique_ptr<ApduCard>(const Deadline&)>;

// CTAP over ISO/IEC 7816-4, as libfido2's transport functions drive it for one
// open device: CTAPHID_INIT becomes the applet selection, CTAPHID_CBOR an
// NFCCTAP_MSG in short APDUs, chained in pieces of 240 bytes, whose response
// is collected through keep-alives (9100, polled with NFCCTAP_GETRESPONSE)
// and GET RESPONSE (61xx).
//
// libfido2 bounds only its receive calls: a send gets no time limit, and a
// card may never answer an APDU. So send only keeps the command, and receive,
// within the time libfido2 gives it, connects to the card on the first
// exchange, holds it, and sends the command and collects its answer.
//
// From its first exchange until the link is destroyed (the device closed) the
// card is held against other clients: another client's commands between
// getKeyAgreement, getPinToken and the command that uses the token would cost
// a PIN attempt, and break an enumeration of credentials.
class CtapCardLink {
public:
    // The largest CTAP message libfido2 sends.
    static constexpr std::size_t maxMessageLength = 2048;

    explicit CtapCardLink(CardConnector connect) noexcept;
    ~CtapCardLink();

    CtapCardLink(const CtapCardLink&) = delete;
    CtapCardLink& operator=(const CtapCardLink&) = delete;

    // libfido2's tx: keeps CTAPHID command `command` (INIT with its 8-byte
    // nonce, or CBOR with a CTAP command byte and its parameters) for the
    // receive that follows. 0, or -1 for a command this link cannot carry.
    int send(std::uint8_t command, const unsigned char* payload, std::size_t length) noexcept;

    // libfido2's rx: carries out the command kept by send and writes its
    // answer into `buffer` (the 17-byte INIT answer, or the CTAP status byte
    // and CBOR); returns its length, or -1 on failure, also when no command
    // was kept. Everything, from connecting to the last piece of the answer,
    // ends within `ms`; libfido2's -1, no limit, is held to the longest limit
    // of any operation.
    int receive(std::uint8_t command, unsigned char* buffer, std::size_t size, int ms) noexcept;

private:
    bool readyCard(const Deadline& deadline) noexcept;
    bool sendCtapMessage(const Deadline& deadline) noexcept;
    bool collectResponse(const Deadline& deadline) noexcept;
    int writeInitAnswer(unsigned char* buffer, std::size_t size) const noexcept;
    int writeCtapAnswer(unsigned char* buffer, std::size_t size) const noexcept;
    void forgetMessage() noexcept;

    CardConnector connect_;
    std::unique_ptr<ApduCard> card_;
    bool held_ = false;
    // The command send kept, if any.
    std::optional<std::uint8_t> command_;
    std::array<unsigned char, maxMessageLength> message_;
    std::size_t messageLength_ = 0;
    FidoApplet applet_ = FidoApplet::Absent;
    ApduResponse response_;
};

} // namespace Fido
