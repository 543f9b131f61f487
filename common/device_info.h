#pragma once

#include <cstdint>
#include <string>

namespace Fido {

// The identity of a key as the key list shows it, gathered once when the key
// is found.
struct DeviceInfo {
    std::uint64_t serial = 0;  // read over the vendor channel
    std::string product;       // the key's name (the reader's name for a PC/SC token)
    std::string manufacturer;
    std::uint64_t fwversion = 0; // 0 when the key reports none
    std::string aaguid;          // lower-case hex, no separators; empty when the key reports none
};

} // namespace Fido
