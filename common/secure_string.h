#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/allocator_with_random.h"

using SecureStringBase = std::basic_string<char, std::char_traits<char>, AllocatorWithRandom<char>>;

// The string that holds the key's PIN. It behaves like a std::string, with two
// differences that keep the PIN out of released memory:
// - its characters never live in the small-string buffer inside the object:
//   every SecureString reserves a heap block first, and a moved-from one gets a
//   fresh block, so the PIN is only ever in blocks of the wiping allocator;
// - the whole block is overwritten before the string releases or reuses it
//   (destruction, assignment, clear), not just the part in use.
// Avoid operations that return a plain SecureStringBase (substr, operator+):
// their result may keep a short PIN in its small-string buffer.
class SecureString : public SecureStringBase {
public:
    // Larger than any small-string buffer, and than the longest PIN (63 bytes).
    static constexpr std::size_t minimumCapacity = 64;

    SecureString() { reserve(minimumCapacity); }
    SecureString(const char* text)
        : SecureString()
    {
        append(text);
    }
    explicit SecureString(std::string_view text)
        : SecureString()
    {
        append(text.data(), text.size());
    }
    SecureString(const SecureString& other)
        : SecureString()
    {
        append(other);
    }
    SecureString(SecureString&& other)
        : SecureStringBase(std::move(other))
    {
        other.reserve(minimumCapacity);
    }
    SecureString& operator=(const SecureString& other)
    {
        if (this != &other) {
            wipe();
            SecureStringBase::clear();
            append(other);
        }
        return *this;
    }
    SecureString& operator=(SecureString&& other)
    {
        if (this != &other) {
            wipe();
            // Hands our (wiped) block to `other`, which keeps it empty.
            SecureStringBase::operator=(std::move(other));
            other.reserve(minimumCapacity);
        }
        return *this;
    }
    ~SecureString() { wipe(); }

    void clear() noexcept
    {
        wipe();
        SecureStringBase::clear();
    }

    // Would move a short PIN into the small-string buffer.
    void shrink_to_fit() = delete;

private:
    // Leaves the characters unspecified: callers clear or destroy the string next.
    void wipe() noexcept { wipeMemory(data(), capacity()); }
};
