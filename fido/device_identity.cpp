// The construction of a Fido::Device: the identity the key list shows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/device.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/library_text.h"
#include "fido/open_device.h"
#include "fido/serial_number.h"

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

} // namespace

Device::Device(const fido_dev_info* entry)
{
    const char* const path = fido_dev_info_path(entry);
    if (path == nullptr)
        throw Exception("fido_dev_info_path", "empty path");
    const std::uint64_t serial = readSerialNumber(path);

    handle = std::shared_ptr<fido_dev>(fido_dev_new_with_info(entry), FreeDeviceHandle());
    if (handle == nullptr)
        throw Exception("fido_dev_new_with_info", "unable to allocate memory");

    const OpenedDevice opened = openDevice(handle.get());
    // Released before the device is closed.
    const CborInfo authenticatorInfo(fido_cbor_info_new());
    if (authenticatorInfo == nullptr)
        throw Exception("fido_cbor_info_new", "unable to allocate memory");
    if (const int rv = fido_dev_get_cbor_info(handle.get(), authenticatorInfo.get()); rv != FIDO_OK)
        throwRvException("fido_dev_get_cbor_info", rv);

    info = DeviceInfo{
        serial,
        copyLibraryText(fido_dev_info_product_string(entry)),
        copyLibraryText(fido_dev_info_manufacturer_string(entry)),
        fido_cbor_info_fwversion(authenticatorInfo.get()),
        aaguidText(fido_cbor_info_aaguid_ptr(authenticatorInfo.get()),
                   fido_cbor_info_aaguid_len(authenticatorInfo.get())),
    };
}

} // namespace Fido
