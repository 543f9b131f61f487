#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fido.h>

#include "common/device_info.h"

namespace Fido {

class Credential;

// One of the maker's keys. Copies share one libfido2 handle, released with
// fido_dev_free by the last copy. The handle is open only while an operation
// runs, so copying or destroying a Device never touches the key.
class Device {
public:
    // The numbers are carried by the state machine and shown as status words.
    enum class Status : int {
        Ok = 0,           // PIN set, at least one attempt left
        PinNotSet = 1,
        PinBlocked = 2,   // no PIN attempt left
        NotSupported = 3, // firmware too old for credential management
        UnknownError = 4, // the PIN state could not be read
    };

    // Reads the key's identity: serial number over the vendor channel, firmware
    // version and AAGUID from its authenticator information.
    explicit Device(const fido_dev_info* entry);

    bool hasPin() const;
    int retryCount() const;
    Status getStatus() const;
    std::vector<Credential> getCredentialList(std::string_view pin);

    std::shared_ptr<fido_dev> handle;
    DeviceInfo info;
    // Where libfido2 listed the key: a hidraw node, or "pcsc://slotN". A
    // token's reader may move in the list; the path follows it.
    std::string path;
};

} // namespace Fido
