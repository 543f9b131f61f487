#pragma once

#include <cstdint>

#include <fido.h>

#include "common/deadline.h"
#include "common/device.h"

namespace Fido {

// The status code of a key with firmware `fwversion`, open at `handle`, by
// `deadline`: NotSupported for firmware too old to manage resident
// credentials (the key is not asked), PinNotSet, PinBlocked or Ok. Throws
// the layer's exceptions when the retry counter cannot be read.
Device::Status readStatus(fido_dev_t* handle, std::uint64_t fwversion, const Deadline& deadline);

} // namespace Fido
