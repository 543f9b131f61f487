/*
 * Checks how a buffer of zero-terminated reader names is split, whether complete, cut short or
 * empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vendor/smart_card.h"

namespace {

std::vector<std::string> namesIn(const std::string& multiString)
{
    return splitReaderNames(multiString.data(), multiString.size());
}

TEST(SmartCardTest, ReaderListsAreSplitAtTheirZeroBytes)
{
    using Names = std::vector<std::string>;
    // The length is given because a bare literal would end at its first zero: 8 + 1 + 8 + 2 = 19.
    EXPECT_EQ(namesIn(std::string("Reader A\0Reader B\0\0", 19)), (Names{"Reader A", "Reader B"}));
    // Cut short by readers that went between the two calls.
    EXPECT_EQ(namesIn(std::string("Reader A\0Read", 13)), (Names{"Reader A", "Read"}));
    EXPECT_EQ(namesIn(std::string("\0Reader A\0\0", 11)), Names{});
    EXPECT_EQ(namesIn(""), Names{});
}

} // namespace
