// Byte strings for test tables, written as hex text ("3B 8F 80 01").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Hex digits in pairs; blanks between them are ignored.
inline Bytes bytesFromHex(std::string_view hex)
{
    const auto digitValue = [](char digit) -> unsigned {
        const std::string digits = "0123456789abcdef";
        const std::size_t position = digits.find(static_cast<char>(digit | 0x20));
        if (position == std::string::npos)
            throw std::invalid_argument("not a hex digit");
        return static_cast<unsigned>(position);
    };
    Bytes bytes;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ')
            digits += c;
    }
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(digitValue(digits[i]) << 4 | digitValue(digits[i + 1])));
    return bytes;
}

// Lower-case hex of `bytes`, as the key file and the control interface take them.
inline std::string hexOf(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4];
        hex += digits[value & 0x0F];
    }
    return hex;
}

inline std::string hexOf(const Bytes& bytes)
{
    return hexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

inline std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Bytes 0, 1, 2, ... (modulo 256), for payloads whose every position differs
// from its neighbours.
inline Bytes countingBytes(std::size_t length, unsigned char first = 0)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}
