#pragma once

#include <cstdint>
#include <string_view>

#include "common/deadline.h"

namespace Fido {

class Device;

// Reads the serial number of the key at `path` over the vendor channel (HID or
// PC/SC, by the path), which FIDO2 does not expose, by `deadline`. The channel
// is closed again before this returns. Throws DeviceGoneException when the
// channel cannot be opened or the key does not answer in time, and
// InterfaceException when the exchange fails otherwise or its answer is not a
// serial number.
std::uint64_t readSerialNumber(std::string_view path, const Deadline& deadline);

// The same for a listed key: at its node, or for a token in the reader it was
// listed in, found by the reader's name.
std::uint64_t readSerialNumber(const Device& device, const Deadline& deadline);

} // namespace Fido
