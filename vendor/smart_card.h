#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <PCSC/winscard.h>

// The one place that talks to the PC/SC service: contexts, the reader list,
// connections to the card in a reader, holding it, transmitting, its ATR.
// The vendor channel (PcscDevice) and libfido2's card transport both build on
// it.

// How long a client waits for a reader that another client holds in a
// transaction. pcscd lets SCardConnect and SCardBeginTransaction wait for as
// long as that client pleases; another client's transaction on a real reader
// spans one exchange or a few and ends well within this. A reader held longer
// is given up, as if its card were gone.
inline constexpr std::chrono::milliseconds readerWaitLimit{2000};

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

// The names in a reader list as SCardListReaders writes it: each ended by a
// zero byte, the list by an empty name. A list cut short (readers may go
// between the service's two answers) ends where its bytes end.
std::vector<std::string> splitReaderNames(const char* names, std::size_t length);

// A smart card as the CTAP link sees it: it carries ISO/IEC 7816-4 command
// APDUs and can be held against every other client of the card.
class ApduCard {
public:
    ApduCard() = default;
    ApduCard(const ApduCard&) = delete;
    ApduCard& operator=(const ApduCard&) = delete;
    virtual ~ApduCard() = default;

    // Sends one command APDU and stores the whole response APDU (data, SW1,
    // SW2) in `reply`. Its length, or nothing when the transmission fails or
    // the response does not fit.
    virtual std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength,
                                                unsigned char* reply, std::size_t replyCapacity) noexcept = 0;

    // Keeps other clients off the card until release(); false when the card
    // cannot be held.
    virtual bool hold() noexcept = 0;
    virtual void release() noexcept = 0;
};

// The card in one reader, connected in shared mode with T=0 or T=1 over a
// context of its own. Destroying it leaves the card powered and in place.
class SmartCard final : public ApduCard {
    // Lets only connect() build a card.
    struct ConnectKey {
        explicit ConnectKey() = default;
    };

public:
    // Connects to the card in `readerName`, waiting at most readerWaitLimit
    // for a reader that another client holds. Throws PcscError:
    // "SCardEstablishContext", "SCardConnect" (no such reader, no card, or
    // the wait ran out) or "bad protocol".
    static std::unique_ptr<SmartCard> connect(std::string_view readerName);

    SmartCard(ConnectKey, SCARDCONTEXT context, SCARDHANDLE card, SCARD_IO_REQUEST sendPci,
              std::string readerName) noexcept;
    ~SmartCard() override;

    const std::string& readerName() const noexcept { return readerName_; }

    std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength, unsigned char* reply,
                                        std::size_t replyCapacity) noexcept override;

    // Waits at most readerWaitLimit for another client's transaction to end.
    // After a wait that ran out the connection is closed and every later call
    // on it fails.
    bool hold() noexcept override;
    void release() noexcept override;

    // The card's answer-to-reset. Throws PcscError "SCardStatus".
    std::vector<unsigned char> atr() const;

private:
    SCARDCONTEXT context_;
    SCARDHANDLE card_;
    SCARD_IO_REQUEST sendPci_;
    std::string readerName_;
    bool connected_ = true;
};
