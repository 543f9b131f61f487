// The identity of a Fido::Device: gathered when the key is listed, and
// confirmed before its PIN is sent.
#include "fido/device_identity.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fido/device_path.h"
#include "fido/device_pin_state.h"
#include "fido/exception.h"
#include "fido/hid_key_io.h"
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
CborInfo readAuthenticatorInfo(fido_dev_t* handle, const Deadline& deadline)
{
    CborInfo authenticatorInfo(fido_cbor_info_new());
    if (authenticatorInfo == nullptr)
        throw Exception("fido_cbor_info_new", "unable to allocate memory");
    if (const int rv =
            callWhileBusy(handle, deadline, [&] { return fido_dev_get_cbor_info(handle, authenticatorInfo.get()); });
        rv != FIDO_OK)
        throwRvException("fido_dev_get_cbor_info", rv);
    return authenticatorInfo;
}

std::string aaguidOf(const CborInfo& authenticatorInfo)
{
    return aaguidText(fido_cbor_info_aaguid_ptr(authenticatorInfo.get()),
                      fido_cbor_info_aaguid_len(authenticatorInfo.get()));
}

// The status the key list shows. A key that stops answering here is left
// out as a silent one; any other failure shows as an unknown status.
Device::Status readListedStatus(fido_dev_t* handle, std::uint64_t fwversion, const Deadline& deadline)
{
    try {
        return readStatus(handle, fwversion, deadline);
    } catch (const DeviceGoneException&) {
        throw;
    } catch (const Exception&) {
        return Device::Status::UnknownError;
    }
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

// Every key is reached through this program's own I/O functions (KeyIo): a
// token through its card transport, named by its slot and its reader; a USB
// key through hidKeyIo.
std::shared_ptr<fido_dev> makeKeyHandle(const fido_dev_info* entry, const char* path)
{
    if (isPcscPath(path))
        return makeTokenHandle(path, copyLibraryText(fido_dev_info_product_string(entry)));
    std::shared_ptr<fido_dev> handle(fido_dev_new_with_info(entry), FreeDeviceHandle());
    if (handle == nullptr)
        throw Exception("fido_dev_new_with_info", "unable to allocate memory");
    if (const int rv = fido_dev_set_io_functions(handle.get(), &hidKeyIo); rv != FIDO_OK)
        throwRvException("fido_dev_set_io_functions", rv);
    return handle;
}

[[noreturn]] void throwAnotherKey(const char* whatDiffers)
{
    throw DeviceGoneException("confirm identity", std::string("another key answers: its ") + whatDiffers + " differs");
}

} // namespace

// libfido2's connection and the vendor channel are never open on one key at
// the same time: Linux hands every input report of a hidraw node to every
// file that has it open, and a key that gives every INIT the same channel id
// (or ends what it was doing at each INIT) answers one of them on the
// other's channel. So libfido2's work is done and its connection closed
// before the vendor channel opens.
Device::Device(const fido_dev_info* entry, const Deadline& deadline)
{
    const char* const listedPath = fido_dev_info_path(entry);
    if (listedPath == nullptr)
        throw Exception("fido_dev_info_path", "empty path");

    handle = makeKeyHandle(entry, listedPath);
    {
        const OpenedDevice opened = openDevice(handle.get(), deadline);
        if (!fido_dev_is_fido2(handle.get()))
            throw NotFido2Exception("fido_dev_is_fido2", "the key speaks no CTAP2");
        const CborInfo authenticatorInfo = readAuthenticatorInfo(handle.get(), deadline);
        info.fwversion = fido_cbor_info_fwversion(authenticatorInfo.get());
        info.aaguid = aaguidOf(authenticatorInfo);
        listedStatus = readListedStatus(handle.get(), info.fwversion, deadline);
    }
    info.product = copyLibraryText(fido_dev_info_product_string(entry));
    info.manufacturer = copyLibraryText(fido_dev_info_manufacturer_string(entry));
    path = listedPath;
    // A token's in the reader it was listed in, by that reader's name.
    info.serial = readSerialNumber(*this, deadline);
}

// The serial number is read first, and the vendor channel closed, before
// libfido2 opens the key (see above). The AAGUID is then read over the
// connection that will carry the PIN: a key put in the listed key's place
// between the two would have to be of the same model, within the few
// milliseconds between closing one handle and opening the other, far less
// than a key takes to be unplugged and another to be enumerated.
OpenedDevice openListedKey(Device& device, const Deadline& deadline)
{
    const bool isToken = isPcscPath(device.path);
    if (isToken)
        followTokenReader(device);
    if (readSerialNumber(device, deadline) != device.info.serial)
        throwAnotherKey("serial number");

    fido_dev_t* const handle = device.handle.get();
    // A token is opened only in the reader it was listed in (pcscIo).
    openWithinTimeLimit(handle, deadline);
    {
        const ScopeFailureAction closeUnlessConfirmed(CloseDevice{handle});
        if (aaguidOf(readAuthenticatorInfo(handle, deadline)) != device.info.aaguid)
            throwAnotherKey("AAGUID");
    }
    return OpenedDevice(CloseDevice{handle});
}

} // namespace Fido
