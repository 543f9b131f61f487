#pragma once

#include <cstdint>
#include <string_view>

namespace Fido {

// Reads the serial number of the key at `path` over the vendor channel (HID or
// PC/SC, by the path), which FIDO2 does not expose. Throws Fido::Exception
// when the channel cannot be opened and Fido::InterfaceException when the
// exchange fails or its answer is not a serial number.
std::uint64_t readSerialNumber(std::string_view path);

} // namespace Fido
