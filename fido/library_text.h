#pragma once

#include <string>

namespace Fido {

// A copy of a string that libfido2 may leave out; empty when it does.
inline std::string copyLibraryText(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace Fido
