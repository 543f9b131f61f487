#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fido.h>

#include "common/deadline.h"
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

    // Reads, by `deadline`, what the key list shows of the key that `entry`
    // lists: its firmware version, AAGUID and PIN state over libfido2, then
    // its serial number over the vendor channel. Throws DeviceGoneException
    // for a key that does not answer in time, NotFido2Exception for a key
    // without CTAP2, and the layer's other exceptions for a key that answers
    // wrongly.
    Device(const fido_dev_info* entry, const Deadline& deadline);

    int retryCount() const;
    // The PIN state now; the key is asked again each time.
    Status getStatus() const;
    std::vector<Credential> getCredentialList(std::string_view pin);

    std::shared_ptr<fido_dev> handle;
    DeviceInfo info;
    // The PIN state read when the key was listed, which the key list shows.
    Status listedStatus = Status::UnknownError;
    // Where libfido2 listed the key: a hidraw node, or "pcsc://slotN". A
    // token's reader may move in the list; the path follows it.
    std::string path;
};

} // namespace Fido
