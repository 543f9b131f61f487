#pragma once

#include <fido.h>

#include "common/scope_guard.h"
#include "fido/exception.h"

namespace Fido {

// Closes an opened device.
struct CloseDevice {
    fido_dev_t* device;
    void operator()() const { fido_dev_close(device); }
};

using OpenedDevice = ScopeExitAction<CloseDevice>;

// Opens `device` for one operation and returns the guard that closes it when
// the caller's scope ends, however it ends. A failed open throws.
[[nodiscard]] inline OpenedDevice openDevice(fido_dev_t* device)
{
    if (const int rv = fido_dev_open_with_info(device); rv != FIDO_OK)
        throwRvException("fido_dev_open_with_info", rv);
    return OpenedDevice(CloseDevice{device});
}

} // namespace Fido
