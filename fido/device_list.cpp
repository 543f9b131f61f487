#include "fido/device_list.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

#include <fido.h>

#include "build_settings.h"
#include "common/background_thread.h"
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

// A probe opens a key, reads its authenticator information and PIN state
// through libfido2 and its serial number through hidapi or pcsc-lite.
constexpr std::size_t probeStackSize = 512 * 1024;

// What one key's part of the list came to: the key, nothing (gone, silent or
// without CTAP2), or a failure that ends the enumeration.
struct Probe {
    std::optional<Device> device;
    std::exception_ptr failure;
};

Probe probeKey(const fido_dev_info_t* entry) noexcept
{
    Probe probe;
    try {
        probe.device.emplace(entry, Deadline(keyListingLimit));
    } catch (const DeviceGoneException&) {
        // Pulled out, silent past its time, or kept busy by another program.
    } catch (const NotFido2Exception&) {
        // A U2F-only key: it holds no credentials to manage.
    } catch (...) {
        probe.failure = std::current_exception();
    }
    return probe;
}

// Whether the entry at `index` is one of the maker's keys that this program
// reaches: tokens come from its own card transport (appendPcscReaders), which
// names the reader it is connected to and lists only the maker's cards; a
// libfido2 built with a PC/SC backend of its own lists every token too, and
// those entries are passed over. Nothing is sent to another maker's key: a key
// that never answers must not hold up the list.
bool isMakersKey(const fido_dev_info_t* entry, bool listedByLibrary)
{
    if (!listedByLibrary)
        return true;
    const char* const path = fido_dev_info_path(entry);
    return (path == nullptr || !isPcscPath(path)) &&
           static_cast<std::uint16_t>(fido_dev_info_vendor(entry)) == ZelvaVendorId;
}

} // namespace

// Each key's part of the list runs on a thread of its own, within its own
// limit, so that the list takes as long as the slowest key, however many
// keys are attached and however they behave; no key is opened by two probes.
// The list keeps libfido2's order.
std::vector<Device> getDeviceList()
{
    const DeviceInfoList list = makeDeviceInfoList(maxListedDevices);
    if (list == nullptr)
        throw Exception("fido_dev_info_new", "unable to allocate memory");
    std::size_t count = 0;
    if (const int rv = fido_dev_info_manifest(list.get(), maxListedDevices, &count); rv != FIDO_OK)
        throwRvException("fido_dev_info_manifest", rv);
    const std::size_t listedByLibrary = count;
    appendPcscReaders(list.get(), maxListedDevices, count);

    std::vector<const fido_dev_info_t*> keys;
    for (std::size_t i = 0; i < count; ++i) {
        const fido_dev_info_t* const entry = fido_dev_info_ptr(list.get(), i);
        if (isMakersKey(entry, i < listedByLibrary))
            keys.push_back(entry);
    }

    std::vector<Probe> probes(keys.size());
    {
        std::vector<BackgroundThread> running;
        running.reserve(keys.size());
        // The last key is probed here, meanwhile: one key needs no thread.
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            try {
                running.emplace_back([&probes, &keys, i] { probes[i] = probeKey(keys[i]); }, probeStackSize);
            } catch (const std::system_error&) { // no thread to be had: this one waits its turn
                probes[i] = probeKey(keys[i]);
            }
        }
        if (!keys.empty())
            probes.back() = probeKey(keys.back());
    } // every probe has ended here

    std::vector<Device> devices;
    for (Probe& probe : probes) {
        if (probe.failure)
            std::rethrow_exception(probe.failure);
        if (probe.device)
            devices.push_back(std::move(*probe.device));
    }
    return devices;
}

} // namespace Fido
