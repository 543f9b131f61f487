#pragma once

namespace Fido {

// Starts libfido2 and the HID library for the whole run. libfido2 has no
// shutdown; the HID library is stopped when the wrapper goes.
class FidoWrapper {
public:
    FidoWrapper();
    ~FidoWrapper();

    FidoWrapper(const FidoWrapper&) = delete;
    FidoWrapper& operator=(const FidoWrapper&) = delete;
};

} // namespace Fido
