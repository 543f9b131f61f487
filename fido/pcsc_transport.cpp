#include "fido/pcsc_transport.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/debug_print.h"
#include "fido/ctap_card_link.h"
#include "fido/key_io.h"
#include "vendor/pcsc_device.h"
#include "vendor/pcsc_slot_path.h"
#include "vendor/smart_card.h"

namespace Fido {

namespace {

// Between the slot's path and the reader's name, which follows in hexadecimal
// so that any bytes a reader's name holds survive.
constexpr char readerSeparator = '#';

std::string hexOf(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex += digits[static_cast<unsigned char>(byte) >> 4];
        hex += digits[static_cast<unsigned char>(byte) & 0x0F];
    }
    return hex;
}

std::optional<std::string> bytesOfHex(std::string_view hex)
{
    const auto value = [](char digit) -> int {
        if (digit >= '0' && digit <= '9')
            return digit - '0';
        if (digit >= 'a' && digit <= 'f')
            return digit - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

// What libfido2 keeps as a token's I/O handle from open to close. Opening
// only finds the reader: libfido2 gives open no time limit, so the link
// connects to the card on its first exchange, within that exchange's limit.
class OpenToken final : public KeyIo {
public:
    explicit OpenToken(const std::string& readerName)
        : KeyIo(readerName)
        , link([reader = readerName](const Deadline& deadline) -> std::unique_ptr<ApduCard> {
            try {
                return connectToMakersToken(reader, deadline);
            } catch (const PcscError&) { // no such reader, no card, another maker's card, or not in time: traced
                return nullptr;
            }
        })
    {
    }

    CtapCardLink link;
};

OpenToken& tokenOf(fido_dev_t* device)
{
    return static_cast<OpenToken&>(keyIoOf(device));
}

void* openToken(const char* path)
{
    try {
        const std::string_view openPath(path);
        const std::size_t separator = openPath.find(readerSeparator);
        const std::optional<std::string> listedReader =
            separator == std::string_view::npos ? std::nullopt : bytesOfHex(openPath.substr(separator + 1));
        if (!listedReader) {
            traceFailure("opening the token at ", openPath, ": the path names no reader");
            return nullptr;
        }
        const std::string_view slotPath = openPath.substr(0, separator);
        // Readers may have come or gone since the token was listed: another
        // card may be at its slot now.
        const std::string readerName = readerNameAtSlot(listPcscReaders(), slotIndexOfPath(slotPath));
        if (readerName != *listedReader) {
            traceFailure("opening the token at ", slotPath, ": the reader there is \"", readerName, "\", not \"",
                         *listedReader, "\"");
            return nullptr;
        }
        return static_cast<KeyIo*>(std::make_unique<OpenToken>(readerName).release());
    } catch (const std::exception& error) { // a path that names no slot, or no memory
        traceFailure("opening the token at ", path, ": ", error.what());
        return nullptr;
    }
}

void closeToken(void* handle)
{
    const std::unique_ptr<KeyIo> token(static_cast<KeyIo*>(handle));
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
    OpenToken& token = tokenOf(device);
    return token.link.receive(command, buffer, size, token.boundedMilliseconds(ms));
}

} // namespace

const fido_dev_io_t pcscIo{openToken, closeToken, readUnused, writeUnused};
const fido_dev_transport_t pcscTransport{receiveFromToken, sendToToken};

std::string tokenOpenPath(std::string_view slotPath, const std::string& readerName)
{
    return std::string(slotPath) + readerSeparator + hexOf(readerName);
}

} // namespace Fido
