#include "fido/pcsc_transport.h"

#include <exception>
#include <memory>
#include <utility>

#include "fido/ctap_card_link.h"
#include "fido/pcsc_card.h"
#include "vendor/pcsc_slot_path.h"

namespace Fido {

namespace {

// libfido2 keeps the link as the device's I/O handle from open to close.
CtapCardLink& linkOf(fido_dev_t* device)
{
    return *static_cast<CtapCardLink*>(fido_dev_io_handle(device));
}

void* openToken(const char* path)
{
    try {
        std::unique_ptr<PcscCard> card = PcscCard::connectToSlot(slotIndexOfPath(path));
        if (card == nullptr)
            return nullptr;
        return std::make_unique<CtapCardLink>(std::move(card)).release();
    } catch (const std::exception&) { // a path that names no slot, or no memory
        return nullptr;
    }
}

void closeToken(void* handle)
{
    const std::unique_ptr<CtapCardLink> link(static_cast<CtapCardLink*>(handle));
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
    return linkOf(device).send(command, payload, length);
}

int receiveFromToken(fido_dev_t* device, uint8_t command, unsigned char* buffer, size_t size, int ms)
{
    return linkOf(device).receive(command, buffer, size, ms);
}

} // namespace

const fido_dev_io_t pcscIo{openToken, closeToken, readUnused, writeUnused};
const fido_dev_transport_t pcscTransport{receiveFromToken, sendToToken};

} // namespace Fido
