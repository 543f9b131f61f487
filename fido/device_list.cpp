#include "fido/device_list.h"

#include <cstddef>
#include <cstdint>

#include <fido.h>

#include "build_settings.h"
#include "common/scope_guard.h"
#include "fido/device_path.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/open_device.h"
#include "fido/pcsc_readers.h"
#include "vendor/pcsc_interface.h"

namespace Fido {

namespace {

// At most this many devices are ever considered; libfido2 decides which.
constexpr std::size_t maxListedDevices = 15;

// Whether `entry` is one of the maker's keys: a HID key by the vendor id of
// the listing, a PC/SC token by its answer-to-reset. Nothing is sent to
// another maker's key: a key that never answers must not hold up the list.
bool isMakersKey(const fido_dev_info_t* entry, const char* path)
{
    return static_cast<std::uint16_t>(fido_dev_info_vendor(entry)) == ZelvaVendorId ||
           (path != nullptr && isPcscPath(path) && PcscInterface::isPcscZelvaDevice(path));
}

// Whether the key of `entry` opens and speaks CTAP2. The probe is closed and
// released before this returns, so the key is free for the Device that is
// built next.
bool isFido2Key(const fido_dev_info_t* entry)
{
    const DeviceHandle probe(fido_dev_new_with_info(entry));
    if (probe == nullptr)
        return false;
    try {
        const OpenedDevice opened = openDevice(probe.get());
        return fido_dev_is_fido2(probe.get());
    } catch (const DeviceGoneException&) {
        return false;
    }
}

} // namespace

std::vector<Device> getDeviceList()
{
    const DeviceInfoList list = makeDeviceInfoList(maxListedDevices);
    if (list == nullptr)
        throw Exception("fido_dev_info_new", "unable to allocate memory");
    std::size_t count = 0;
    if (const int rv = fido_dev_info_manifest(list.get(), maxListedDevices, &count); rv != FIDO_OK)
        throwRvException("fido_dev_info_manifest", rv);
    // Tokens are reached through this program's own card transport, which
    // can name the reader it is connected to; a libfido2 built with a PC/SC
    // backend of its own lists them too, and those entries are passed over.
    const std::size_t listedByLibrary = count;
    appendPcscReaders(list.get(), maxListedDevices, count);

    std::vector<Device> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const fido_dev_info_t* const entry = fido_dev_info_ptr(list.get(), i);
        const char* const path = fido_dev_info_path(entry);
        if (path != nullptr && i < listedByLibrary && isPcscPath(path))
            continue;
        if (!isMakersKey(entry, path))
            continue;
        if (path == nullptr)
            throw Exception("fido_dev_info_path", "empty path");
        if (!isFido2Key(entry))
            continue;
        try {
            devices.emplace_back(entry);
        } catch (const DeviceGoneException&) {
            // Pulled out, or silent past its time limit, since the probe.
        }
    }
    return devices;
}

} // namespace Fido
