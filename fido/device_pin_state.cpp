// The PIN state of a Fido::Device and the status code the key list shows.
#include <cstdint>

#include "common/device.h"
#include "fido/exception.h"
#include "fido/open_device.h"

namespace Fido {

namespace {

// Older firmware cannot manage resident credentials.
constexpr std::uint64_t minimumFirmwareVersion = 6;

} // namespace

bool Device::hasPin() const
{
    // libfido2 learns it from the authenticator information it reads on opening.
    const OpenedDevice opened = openDevice(handle.get());
    return fido_dev_has_pin(handle.get());
}

int Device::retryCount() const
{
    const OpenedDevice opened = openDevice(handle.get());
    int retries = 0;
    if (const int rv = fido_dev_get_retry_count(handle.get(), &retries); rv != FIDO_OK)
        throwRvException("fido_dev_get_retry_count", rv);
    return retries;
}

Device::Status Device::getStatus() const
{
    if (info.fwversion < minimumFirmwareVersion)
        return Status::NotSupported;
    try {
        if (!hasPin())
            return Status::PinNotSet;
        return retryCount() == 0 ? Status::PinBlocked : Status::Ok;
    } catch (const Exception&) {
        return Status::UnknownError;
    }
}

} // namespace Fido
