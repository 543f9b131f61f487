#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Takes a fuzz target's input apart from the front: a few bytes that choose
// the setting, the rest as the data under test.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) noexcept
        : data_(data)
        , size_(size)
    {
    }

    // 0 once the input is used up.
    unsigned char takeByte() noexcept { return size_ == 0 ? 0 : (--size_, *data_++); }

    // At most `count` bytes: fewer when the input runs out.
    std::string_view takeBytes(std::size_t count) noexcept
    {
        const std::size_t taken = std::min(count, size_);
        const std::string_view bytes(reinterpret_cast<const char*>(data_), taken);
        data_ += taken;
        size_ -= taken;
        return bytes;
    }

    std::string_view takeRest() noexcept { return takeBytes(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};
