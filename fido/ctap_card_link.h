#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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
    // message, and is dropped. False when the transmission fails or the data
    // would not fit.
    bool transmit(ApduCard& card, const unsigned char* command, std::size_t commandLength) noexcept;
    // Fetches with GET RESPONSE the data the card announced with 61xx, until
    // `deadline`. False when the card keeps announcing data it does not send.
    bool fetchRemainingData(ApduCard& card, std::chrono::steady_clock::time_point deadline) noexcept;
    void clear() noexcept;

    const unsigned char* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return size_; }
    std::uint16_t status() const noexcept { return status_; }

private:
    std::array<unsigned char, capacity> data_;
    std::size_t size_ = 0;
    std::uint16_t status_ = 0;
};

// Selects the FIDO applet (AID A0 00 00 06 47 2F 00 01) on `card`; a card
// that keeps announcing more of its answer for a second is taken to have none.
FidoApplet selectFidoApplet(ApduCard& card) noexcept;

// CTAP over ISO/IEC 7816-4, as libfido2's transport functions drive it for one
// open device: CTAPHID_INIT becomes the applet selection, CTAPHID_CBOR an
// NFCCTAP_MSG in short APDUs, chained in pieces of 240 bytes, whose response
// is collected through keep-alives (9100, polled with NFCCTAP_GETRESPONSE)
// and GET RESPONSE (61xx).
//
// Every exchange holds the card against other clients. Once a command other
// than the selection or getInfo has been sent, the card stays held until the
// link is destroyed (the device closed): another client's commands between
// getKeyAgreement, getPinToken and the command that uses the token would
// cost a PIN attempt, and break an enumeration of credentials. Opening and
// reading the authenticator information leave the card free, since the
// enumeration connects to the same reader while its probe is open.
class CtapCardLink {
public:
    explicit CtapCardLink(std::unique_ptr<ApduCard> card) noexcept;
    ~CtapCardLink();

    CtapCardLink(const CtapCardLink&) = delete;
    CtapCardLink& operator=(const CtapCardLink&) = delete;

    // libfido2's tx: sends CTAPHID command `command` (INIT with its nonce, or
    // CBOR with a CTAP command byte and its parameters). 0, or -1 on failure.
    int send(std::uint8_t command, const unsigned char* payload, std::size_t length) noexcept;

    // libfido2's rx: writes the answer to the last command into `buffer` (the
    // 17-byte INIT answer, or the CTAP status byte and CBOR) and returns its
    // length, or -1 on failure, also when the last send failed. `ms` bounds
    // the wait for a busy authenticator (keep-alives) and for the pieces of a
    // long answer; libfido2's -1, no limit, is held to the longest limit of
    // any call.
    int receive(std::uint8_t command, unsigned char* buffer, std::size_t size, int ms) noexcept;

private:
    bool sendCtapMessage(const unsigned char* message, std::size_t length) noexcept;
    bool collectResponse(std::chrono::steady_clock::time_point deadline) noexcept;
    int writeInitAnswer(unsigned char* buffer, std::size_t size) const noexcept;
    int writeCtapAnswer(unsigned char* buffer, std::size_t size) const noexcept;
    bool holdCard() noexcept;
    void releaseCardUnlessKept() noexcept;

    std::unique_ptr<ApduCard> card_;
    std::array<unsigned char, 8> nonce_{};
    FidoApplet applet_ = FidoApplet::Absent;
    ApduResponse response_;
    bool held_ = false;
    bool keepHeld_ = false;
};

} // namespace Fido
