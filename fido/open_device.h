#pragma once

#include <fido.h>

#include "common/deadline.h"
#include "common/scope_guard.h"
#include "fido/exception.h"
#include "fido/time_limits.h"

namespace Fido {

// Closes an opened device.
struct CloseDevice {
    fido_dev_t* device;
    void operator()() const { fido_dev_close(device); }
};

using OpenedDevice = ScopeExitAction<CloseDevice>;

// Opens `device` by `deadline`; the caller must close it. A key that cannot be
// opened has gone.
inline void openWithinTimeLimit(fido_dev_t* device, const Deadline& deadline)
{
    setTimeLimit(device, deadline);
    if (const int rv = fido_dev_open_with_info(device); rv != FIDO_OK)
        throw DeviceGoneException("fido_dev_open_with_info", fido_strerr(rv));
}

// Opens `device` by `deadline` for one operation and returns the guard that
// closes it when the caller's scope ends, however it ends.
[[nodiscard]] inline OpenedDevice openDevice(fido_dev_t* device, const Deadline& deadline)
{
    openWithinTimeLimit(device, deadline);
    return OpenedDevice(CloseDevice{device});
}

} // namespace Fido
