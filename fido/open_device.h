#pragma once

#include <fido.h>

#include "common/deadline.h"
#include "common/scope_guard.h"
#include "fido/exception.h"
#include "fido/key_io.h"
#include "fido/time_limits.h"

namespace Fido {

// Closes an opened device.
struct CloseDevice {
    fido_dev_t* device;
    void operator()() const { fido_dev_close(device); }
};

using OpenedDevice = ScopeExitAction<CloseDevice>;

// Makes the libfido2 call `call` on the opened `device`, with what is left
// before `deadline`, until it succeeds, fails for another reason than a key
// busy with another program's request, or the deadline passes; returns the
// call's last result. Between tries it waits for the key to answer the other
// program. Only a request the key refused as busy goes again: the key did not
// carry it out, and whatever came before it in the call (a PIN token, say)
// either succeeded or was not sent, so no PIN attempt is spent on a retry.
template <class LibraryCall>
int callWhileBusy(fido_dev_t* device, const Deadline& deadline, LibraryCall call)
{
    BusyKeyWait busy(deadline);
    for (;;) {
        setTimeLimit(device, deadline);
        const int rv = call();
        if (rv == FIDO_OK || !busy.waitToTryAgain(keyIoOf(device)))
            return rv;
    }
}

// Opens `device` by `deadline`; the caller must close it. A key that cannot be
// opened has gone. A key that refused the open's getInfo as busy would look
// like a key without CTAP2: it is opened again once the other program's
// request is answered.
inline void openWithinTimeLimit(fido_dev_t* device, const Deadline& deadline)
{
    BusyKeyWait busy(deadline);
    for (;;) {
        setTimeLimit(device, deadline);
        if (const int rv = fido_dev_open_with_info(device); rv != FIDO_OK)
            throw DeviceGoneException("fido_dev_open_with_info", fido_strerr(rv));
        KeyIo& key = keyIoOf(device);
        if (!key.refusedLastRequestAsBusy())
            return;
        const bool tryAgain = busy.waitToTryAgain(key);
        fido_dev_close(device);
        if (!tryAgain)
            throw DeviceGoneException("fido_dev_open_with_info", "the key stayed busy with another program's request");
    }
}

// Opens `device` by `deadline` for one operation and returns the guard that
// closes it when the caller's scope ends, however it ends.
[[nodiscard]] inline OpenedDevice openDevice(fido_dev_t* device, const Deadline& deadline)
{
    openWithinTimeLimit(device, deadline);
    return OpenedDevice(CloseDevice{device});
}

} // namespace Fido
