#pragma once

#include "common/device.h"
#include "fido/open_device.h"

namespace Fido {

// Opens `device` for an operation that sends its PIN, once the key there has
// shown that it is still the key that was listed: the same AAGUID over
// libfido2's connection, and the same serial number over the vendor channel,
// read while libfido2's connection is open, so that a key put in its place in
// between cannot pass for it. A token is looked for in the reader it was
// listed in, wherever that reader is in the list now. Throws
// DeviceGoneException when the key is not there or another key answers.
[[nodiscard]] OpenedDevice openListedKey(Device& device);

} // namespace Fido
