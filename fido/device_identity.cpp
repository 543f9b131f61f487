// The identity of a Fido::Device: gathered when the key is listed, and
// confirmed before its PIN is sent.
#include "fido/device_identity.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fido/device_path.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/library_text.h"
#include "fido/pcsc_readers.h"
#include "fido/pcsc_transport.h"
#include "fido/serial_number.h"
#include "vendor/pcsc_slot_path.h"
#include "vendor/smart_card.h"

namespace Fido {

namespace {

// Two lower-case hexadecimal digits a byte, no separators.
std::string aaguidText(const unsigned char* aaguid, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[aaguid[i] >> 4];
        text += digits[aaguid[i] & 0x0F];
    }
    return text;
}

// The authenticator information of the opened key at `handle`.
CborInfo readAuthenticatorInfo(fido_dev_t* handle)
{
    CborInfo authenticatorInfo(fido_cbor_info_new());
    if (authenticatorInfo == nullptr)
        throw Exception("fido_cbor_info_new", "unable to allocate memory");
    if (const int rv = fido_dev_get_cbor_info(handle, authenticatorInfo.get()); rv != FIDO_OK)
        throwRvException("fido_dev_get_cbor_info", rv);
    return authenticatorInfo;
}

std::string aaguidOf(const CborInfo& authenticatorInfo)
{
    return aaguidText(fido_cbor_info_aaguid_ptr(authenticatorInfo.get()),
                      fido_cbor_info_aaguid_len(authenticatorInfo.get()));
}

// A token's entry names its reader as the product. When the reader has moved
// in the list since the key was listed, the device gets a handle for the
// reader's new place.
void followTokenReader(Device& device)
{
    const std::optional<std::size_t> slot = slotOfReader(listPcscReaders(), device.info.product);
    if (!slot)
        throw DeviceGoneException("listPcscReaders", "the reader has gone");
    std::string path = pathOfSlot(*slot);
    if (path == device.path)
        return;
    device.handle = makeTokenHandle(path, device.info.product);
    device.path = std::move(path);
}

[[noreturn]] void throwAnotherKey(const char* whatDiffers)
{
    throw DeviceGoneException("confirm identity", std::string("another key answers: its ") + whatDiffers + " differs");
}

} // namespace

Device::Device(const fido_dev_info* entry)
{
    const char* const listedPath = fido_dev_info_path(entry);
    if (listedPath == nullptr)
        throw Exception("fido_dev_info_path", "empty path");
    const std::uint64_t serial = readSerialNumber(listedPath);

    handle = std::shared_ptr<fido_dev>(fido_dev_new_with_info(entry), FreeDeviceHandle());
    if (handle == nullptr)
        throw Exception("fido_dev_new_with_info", "unable to allocate memory");

    const OpenedDevice opened = openDevice(handle.get());
    // Released before the device is closed.
    const CborInfo authenticatorInfo = readAuthenticatorInfo(handle.get());

    info = DeviceInfo{
        serial,
        copyLibraryText(fido_dev_info_product_string(entry)),
        copyLibraryText(fido_dev_info_manufacturer_string(entry)),
        fido_cbor_info_fwversion(authenticatorInfo.get()),
        aaguidOf(authenticatorInfo),
    };
    path = listedPath;
}

OpenedDevice openListedKey(Device& device)
{
    const bool isToken = isPcscPath(device.path);
    if (isToken)
        followTokenReader(device);
    fido_dev_t* const handle = device.handle.get();
    openWithinTimeLimit(handle);
    {
        const ScopeFailureAction closeUnlessConfirmed(CloseDevice{handle});
        // The reader may have moved again between looking and connecting.
        if (isToken && connectedReaderOf(handle) != device.info.product)
            throwAnotherKey("reader");
        if (aaguidOf(readAuthenticatorInfo(handle)) != device.info.aaguid)
            throwAnotherKey("AAGUID");
        if (readSerialNumber(device) != device.info.serial)
            throwAnotherKey("serial number");
    }
    return OpenedDevice(CloseDevice{handle});
}

} // namespace Fido
