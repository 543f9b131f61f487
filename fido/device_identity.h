#pragma once

#include "common/deadline.h"
#include "common/device.h"
#include "fido/open_device.h"

namespace Fido {

// Opens `device` for an operation that sends its PIN, by `deadline`, once the
// key there has shown that it is still the key that was listed: the same
// serial number over the vendor channel, then the same AAGUID over the
// libfido2 connection that the PIN will go over. A token is looked for in the
// reader it was listed in, wherever that reader is in the list now. Throws
// DeviceGoneException when the key is not there, another key answers, or
// the deadline passes.
[[nodiscard]] OpenedDevice openListedKey(Device& device, const Deadline& deadline);

} // namespace Fido
