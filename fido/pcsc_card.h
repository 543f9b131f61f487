#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <PCSC/winscard.h>

#include "fido/apdu_card.h"

namespace Fido {

// A context with the PC/SC service in the system scope, released when it goes.
class PcscContext {
public:
    PcscContext() noexcept;
    ~PcscContext();

    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    // False when the service cannot be reached.
    bool isEstablished() const noexcept { return established_; }
    SCARDCONTEXT get() const noexcept { return context_; }

    // The readers' names in the service's order, each ended by a zero byte,
    // the list by an empty name; empty when there is no reader.
    std::vector<char> listReaders() const;

private:
    SCARDCONTEXT context_ = 0;
    bool established_ = false;
};

// The card in one reader, connected in shared mode with T=0 or T=1, with a
// context of its own. Destroying it leaves the card powered and in place.
class PcscCard final : public ApduCard {
    // Lets only the factories below build a card.
    struct ConnectKey {
        explicit ConnectKey() = default;
    };

public:
    // Empty when the service, the reader or its card cannot be reached.
    static std::unique_ptr<PcscCard> connect(const char* readerName);
    // The card in the reader at position `slot` of the reader list.
    static std::unique_ptr<PcscCard> connectToSlot(int slot);

    explicit PcscCard(ConnectKey) noexcept {}
    ~PcscCard() override;

    std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength, unsigned char* reply,
                                        std::size_t replyCapacity) noexcept override;
    bool hold() noexcept override;
    void release() noexcept override;

private:
    bool connectTo(const char* readerName) noexcept;

    PcscContext context_;
    SCARDHANDLE card_ = 0;
    bool connected_ = false;
    SCARD_IO_REQUEST sendPci_{};
};

// The readers of the PC/SC service, as PcscContext::listReaders gives them;
// empty when there is no service or no reader.
std::vector<char> listPcscReaders();

} // namespace Fido
