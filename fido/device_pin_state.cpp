// The PIN state of a Fido::Device and the status code the key list shows.
#include "fido/device_pin_state.h"

#include "fido/exception.h"
#include "fido/open_device.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

// Older firmware cannot manage resident credentials.
constexpr std::uint64_t minimumFirmwareVersion = 6;

int readRetryCount(fido_dev_t* handle, const Deadline& deadline)
{
    int retries = 0;
    if (const int rv = callWhileBusy(handle, deadline, [&] { return fido_dev_get_retry_count(handle, &retries); });
        rv != FIDO_OK)
        throwRvException("fido_dev_get_retry_count", rv);
    return retries;
}

} // namespace

Device::Status readStatus(fido_dev_t* handle, std::uint64_t fwversion, const Deadline& deadline)
{
    if (fwversion < minimumFirmwareVersion)
        return Device::Status::NotSupported;
    // libfido2 learns it from the authenticator information it reads on opening.
    if (!fido_dev_has_pin(handle))
        return Device::Status::PinNotSet;
    return readRetryCount(handle, deadline) == 0 ? Device::Status::PinBlocked : Device::Status::Ok;
}

int Device::retryCount() const
{
    const Deadline deadline(keyQueryLimit);
    const OpenedDevice opened = openDevice(handle.get(), deadline);
    return readRetryCount(handle.get(), deadline);
}

// One open for both questions, within one limit.
Device::Status Device::getStatus() const
{
    if (info.fwversion < minimumFirmwareVersion)
        return Status::NotSupported;
    try {
        const Deadline deadline(keyQueryLimit);
        const OpenedDevice opened = openDevice(handle.get(), deadline);
        return readStatus(handle.get(), info.fwversion, deadline);
    } catch (const Exception&) {
        return Status::UnknownError;
    }
}

} // namespace Fido
