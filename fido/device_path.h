#pragma once

#include <string_view>

namespace Fido {

// Whether a path of libfido2's enumeration names a token behind a PC/SC
// reader ("pcsc://slotN") rather than a hidraw node.
constexpr bool isPcscPath(std::string_view path) noexcept
{
    return path.substr(0, 5) == "pcsc:";
}

} // namespace Fido
