#include "fido/device_list.h"

#include <cstddef>
#include <cstdint>

#include <fido.h>

#include "build_settings.h"
#include "common/deadline.h"
#include "fido/device_path.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/pcsc_readers.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

// At most this many devices are ever considered; libfido2 decides which.
constexpr std::size_t maxListedDevices = 15;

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
    // can name the reader it is connected to, and listed only when their
    // answer-to-reset is the maker's; a libfido2 built with a PC/SC backend of
    // its own lists every token too, and those entries are passed over.
    const std::size_t listedByLibrary = count;
    appendPcscReaders(list.get(), maxListedDevices, count);

    std::vector<Device> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const fido_dev_info_t* const entry = fido_dev_info_ptr(list.get(), i);
        if (i < listedByLibrary) {
            const char* const path = fido_dev_info_path(entry);
            if (path != nullptr && isPcscPath(path))
                continue;
            // Nothing is sent to another maker's key: a key that never
            // answers must not hold up the list.
            if (static_cast<std::uint16_t>(fido_dev_info_vendor(entry)) != ZelvaVendorId)
                continue;
        }
        try {
            devices.emplace_back(entry, Deadline(keyListingLimit));
        } catch (const DeviceGoneException&) {
            // Pulled out, or silent past its time.
        } catch (const NotFido2Exception&) {
            // A U2F-only key: it holds no credentials to manage.
        }
    }
    return devices;
}

} // namespace Fido
