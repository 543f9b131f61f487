#include <array>

#include <gtest/gtest.h>

#include "common/random_bytes.h"

namespace {

constexpr unsigned char sentinel = 0xA5;

// Fills `length` bytes in the middle of a buffer of sentinels and tells how
// many bytes around them changed.
struct Fill {
    explicit Fill(unsigned long length)
    {
        bytes.fill(sentinel);
        getRandomBytes(bytes.data() + margin, length);
    }
    int changedOutside(unsigned long length) const
    {
        int changed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if ((i < margin || i >= margin + length) && bytes[i] != sentinel)
                ++changed;
        return changed;
    }

    static constexpr std::size_t margin = 8;
    std::array<unsigned char, 48> bytes{};
};

TEST(RandomBytesTest, WritesExactlyTheRequestedLength)
{
    for (const unsigned long length : {0ul, 1ul, 3ul, 7ul, 8ul, 9ul, 16ul, 31ul}) {
        SCOPED_TRACE(length);
        const Fill fill(length);
        EXPECT_EQ(fill.changedOutside(length), 0);
    }
}

TEST(RandomBytesTest, SuccessiveFillsDiffer)
{
    std::array<unsigned char, 16> first{};
    std::array<unsigned char, 16> second{};
    getRandomBytes(first.data(), first.size());
    getRandomBytes(second.data(), second.size());
    EXPECT_NE(first, second);
}

TEST(RandomBytesTest, ShortFillsAreRandomInEveryByte)
{
    // The bytes past the last whole word come from one more output; each of
    // them must vary from fill to fill.
    std::array<int, 3> distinct{};
    std::array<unsigned char, 3> previous{};
    for (int round = 0; round < 64; ++round) {
        std::array<unsigned char, 3> bytes{};
        getRandomBytes(bytes.data(), bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            distinct[i] += bytes[i] != previous[i];
        previous = bytes;
    }
    for (const int changes : distinct)
        EXPECT_GT(changes, 48);
}

} // namespace
