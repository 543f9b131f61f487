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

// Whether `entry` is a FIDO2 key of the maker's: a HID key by its vendor id, a
// PC/SC token by its answer-to-reset. Devices that cannot be probed are not.
// The probe is closed and released before this returns, so the key is free
// for the Device that is built next.
bool isMakersFido2Key(const fido_dev_info_t* entry)
{
    const DeviceHandle probe(fido_dev_new_with_info(entry));
    if (probe == nullptr || fido_dev_open_with_info(probe.get()) != FIDO_OK)
        return false;
    const ScopeExitAction closeProbe(CloseDevice{probe.get()});
    if (!fido_dev_is_fido2(probe.get()))
        return false;

    const char* const path = fido_dev_info_path(entry);
    if (path == nullptr)
        throw Exception("fido_dev_info_path", "empty path");
    // The token is recognised while the probe is still open.
    return static_cast<std::uint16_t>(fido_dev_info_vendor(entry)) == ZelvaVendorId ||
           (isPcscPath(path) && PcscInterface::isPcscZelvaDevice(path));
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
    appendPcscReaders(list.get(), maxListedDevices, count);

    std::vector<Device> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const fido_dev_info_t* const entry = fido_dev_info_ptr(list.get(), i);
        if (isMakersFido2Key(entry))
            devices.emplace_back(entry);
    }
    return devices;
}

} // namespace Fido
