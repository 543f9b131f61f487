#pragma once

#include <cstdint>

#include "common/deadline.h"

namespace Fido {

class Device;

// Reads the serial number of `device` over the vendor channel (HID or PC/SC),
// which FIDO2 does not expose, by `deadline`: at its node, or for a token in
// the reader it was listed in, found by the reader's name. The channel is
// closed again before this returns. Throws DeviceGoneException when the
// channel cannot be opened or the key does not answer in time, and
// InterfaceException when the exchange fails otherwise or its answer is not a
// serial number.
std::uint64_t readSerialNumber(const Device& device, const Deadline& deadline);

} // namespace Fido
