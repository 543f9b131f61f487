#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/device.h"
#include "common/secure_string.h"

// Every user command and every outcome of a device operation. All are copyable
// value types: an event fired while a transition runs is queued as a copy.
namespace Event {

// The machine hands events to its actions as const; the list is mutable so
// that the storing action can move it out instead of copying it.
template <class Device>
struct FinishedDeviceEnumeration_ {
    mutable std::vector<Device> devices;
};

struct UnknownError {
    std::string message;
};

struct Exit {};
struct Back {};

struct ItemSelected {
    std::size_t index = 0; // 0-based position of the chosen entry in the list shown
};

struct DeviceCheckFailed {
    Fido::Device::Status status = Fido::Device::Status::UnknownError; // never Ok
};

struct DeviceChecked {};

struct PinEntered {
    SecureString pin;
};

template <class Credential>
struct SuccessfulCredEnumeration_ {
    mutable std::vector<Credential> credentials;
};

struct WrongPinEntered {};

struct AuthentificationFailed {
    std::string message;
};

struct TriedAgain {};
struct ShowFullId {};
struct SuccessfulCredDeletion {};
struct CredentialDeleted {};

} // namespace Event
