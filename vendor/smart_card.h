#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <PCSC/winscard.h>

#include "common/deadline.h"

// The one place that talks to the PC/SC service: contexts, the reader list
// and the cards the service sees in them, connections to the card in a
// reader, holding it, transmitting.
// The vendor channel (PcscDevice) and libfido2's card transport both build on
// it.

// A PC/SC call that failed: what() is the call's name (or the step's, such as
// "bad protocol"), result() the service's return code.
class PcscError : public std::runtime_error {
public:
    PcscError(const char* call, LONG result);
    LONG result() const noexcept { return result_; }

private:
    LONG result_;
};

// A context with the PC/SC service in the system scope, released when it goes.
class PcscContext {
public:
    // Throws PcscError "SCardEstablishContext" when the service cannot be reached.
    PcscContext();
    ~PcscContext();

    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    SCARDCONTEXT get() const noexcept { return context_; }

    // The readers' names in the service's order. Throws PcscError
    // "SCardListReaders" when the list cannot be read, also when there is no
    // reader at all.
    std::vector<std::string> listReaders() const;

private:
    SCARDCONTEXT context_ = 0;
};

// The readers of the PC/SC service in its order; empty when there is no
// service or no reader.
std::vector<std::string> listPcscReaders();

// A reader and the answer-to-reset of the card in it, as the service reports
// them without connecting to the card.
struct PcscReaderCard {
    std::string readerName;
    std::vector<unsigned char> atr; // empty when the reader holds no card
};

// Every reader of the service in its order, with its card's ATR. Nothing is
// sent to a card and no reader is waited for, even one that another client
// holds or whose card has stopped answering. Empty when there is no service
// or no reader.
std::vector<PcscReaderCard> listPcscReaderCards();

// The names in a reader list as SCardListReaders writes it: each ended by a
// zero byte, the list by an empty name. A list cut short (readers may go
// between the service's two answers) ends where its bytes end.
std::vector<std::string> splitReaderNames(const char* names, std::size_t length);

// A smart card as the CTAP link sees it: it carries short ISO/IEC 7816-4
// command APDUs and can be held against every other client of the card. No
// call waits beyond the deadline it is given.
class ApduCard {
public:
    ApduCard() = default;
    ApduCard(const ApduCard&) = delete;
    ApduCard& operator=(const ApduCard&) = delete;
    virtual ~ApduCard() = default;

    // Sends one command APDU and stores the whole response APDU (data, SW1,
    // SW2) in `reply`. Its length, or nothing when the transmission fails, the
    // response does not fit or the card has not answered by `deadline`.
    virtual std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength,
                                                unsigned char* reply, std::size_t replyCapacity,
                                                const Deadline& deadline) noexcept = 0;

    // Keeps other clients off the card until release(); false when the card
    // cannot be held by `deadline`.
    virtual bool hold(const Deadline& deadline) noexcept = 0;
    virtual void release() noexcept = 0;
};

class CardConnection;

// The card in one reader, connected in shared mode with T=0 or T=1 over a
// context of its own. pcsc-lite has no time limit on SCardConnect,
// SCardBeginTransaction or SCardTransmit: a reader that another client holds,
// or a card that stops answering, keeps such a call waiting for as long as it
// pleases, and nothing interrupts it. So every call on the connection is made
// by a thread of the connection's own, while the caller waits at most until
// its deadline. A call given up on leaves the connection lost: every later
// call on it fails at once, and its thread closes the connection and ends as
// soon as the service returns. Until then a new connection to that reader
// waits for it, within its own deadline, rather than start another thread:
// no more than one thread per reader is ever left waiting. Destroying the
// card leaves it powered and in place.
class SmartCard final : public ApduCard {
public:
    // Connects to the card in `readerName` by `deadline`. Throws PcscError:
    // "SCardEstablishContext", "SCardConnect" (no such reader, no card, or the
    // deadline passed, also while an earlier call of ours on that reader had
    // not returned) or "bad protocol".
    static std::unique_ptr<SmartCard> connect(std::string_view readerName, const Deadline& deadline);

    explicit SmartCard(std::shared_ptr<CardConnection> connection) noexcept;
    ~SmartCard() override;

    std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength, unsigned char* reply,
                                        std::size_t replyCapacity, const Deadline& deadline) noexcept override;
    bool hold(const Deadline& deadline) noexcept override;
    void release() noexcept override;

    // The card's answer-to-reset. Throws PcscError "SCardStatus".
    std::vector<unsigned char> atr(const Deadline& deadline) const;

private:
    std::shared_ptr<CardConnection> connection_;
};
