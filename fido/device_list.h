#pragma once

#include <vector>

#include "common/device.h"

namespace Fido {

// The maker's FIDO2 keys now attached, over HID and PC/SC, in libfido2's
// order; empty when there are none. No key is left open. One key of the
// maker's that cannot be read fails the whole enumeration with the exception
// its Device constructor threw.
std::vector<Device> getDeviceList();

} // namespace Fido
