#include "fido/pcsc_transport.h"

#include <exception>
#include <memory>
#include <utility>

#include "fido/ctap_card_link.h"
#include "vendor/pcsc_slot_path.h"
#include "vendor/smart_card.h"

namespace Fido {

namespace {

// What libfido2 keeps as a token's I/O handle from open to close. Opening
// only names the reader: libfido2 gives open no time limit, so the link
// connects to the card on its first exchange, within that exchange's limit.
struct OpenToken {
    explicit OpenToken(std::string connectedReader)
        : readerName(std::move(connectedReader))
        , link([reader = readerName](const Deadline& deadline) -> std::unique_ptr<ApduCard> {
            try {
                return SmartCard::connect(reader, deadline);
            } catch (const PcscError&) { // no such reader, no card, or not in time: traced
                return nullptr;
            }
        })
    {
    }

    const std::string readerName;
    CtapCardLink link;
};

OpenToken& tokenOf(fido_dev_t* device)
{
    return *static_cast<OpenToken*>(fido_dev_io_handle(device));
}

void* openToken(const char* path)
{
    try {
        std::string readerName = readerNameAtSlot(listPcscReaders(), slotIndexOfPath(path));
        if (readerName.empty())
            return nullptr;
        return std::make_unique<OpenToken>(std::move(readerName)).release();
    } catch (const std::exception&) { // a path that names no slot, or no memory
        return nullptr;
    }
}

void closeToken(void* handle)
{
    const std::unique_ptr<OpenToken> token(static_cast<OpenToken*>(handle));
}

// libfido2 reads and writes through the transport functions below whenever
// they are set; it only requires these to exist.
int readUnused(void*, unsigned char*, size_t, int)
{
    return -1;
}

int writeUnused(void*, const unsigned char*, size_t)
{
    return -1;
}

int sendToToken(fido_dev_t* device, uint8_t command, const unsigned char* payload, size_t length)
{
    return tokenOf(device).link.send(command, payload, length);
}

int receiveFromToken(fido_dev_t* device, uint8_t command, unsigned char* buffer, size_t size, int ms)
{
    return tokenOf(device).link.receive(command, buffer, size, ms);
}

} // namespace

const fido_dev_io_t pcscIo{openToken, closeToken, readUnused, writeUnused};
const fido_dev_transport_t pcscTransport{receiveFromToken, sendToToken};

const std::string& connectedReaderOf(fido_dev_t* device)
{
    return tokenOf(device).readerName;
}

} // namespace Fido
