#pragma once

#include <vector>

#include "common/device.h"

namespace Fido {

// The maker's FIDO2 keys now attached, over HID and PC/SC, in libfido2's
// order; empty when there are none. Each key gets keyListingLimit for its part
// (opening, authenticator information, PIN state, serial number); a key that
// does not answer in that time, or speaks no CTAP2, is left out. No key is
// left open. One key of the maker's that answers wrongly fails the whole
// enumeration with the exception its Device constructor threw.
std::vector<Device> getDeviceList();

} // namespace Fido
