#pragma once

#include <cstdio>

namespace pin_watch {

// Writes `text` as a JSON string; control characters are left out.
inline void writeJsonString(std::FILE* file, const char* text) noexcept
{
    std::fputc('"', file);
    for (; *text != '\0'; ++text) {
        if (*text == '"' || *text == '\\')
            std::fputc('\\', file);
        if (static_cast<unsigned char>(*text) >= 0x20)
            std::fputc(*text, file);
    }
    std::fputc('"', file);
}

} // namespace pin_watch
