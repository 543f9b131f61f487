#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vendor/pcsc_slot_path.h"

namespace {

// The reader index, or the kind of failure.
std::string indexOf(const std::string& path)
{
    try {
        return std::to_string(slotIndexOfPath(path));
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    }
}

TEST(PcscSlotPathTest, TheIndexIsReadAsStoiDoes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"pcsc://slot0", "0"},
        {"pcsc://slot7", "7"},
        {"pcsc://slot1x", "1"},
        {"pcsc://slot 2", "2"},
        {"pcsc://slot+3", "3"},
        {"pcsc://slot-1", "-1"},
        {"pcsc://slot12", "12"},
        {"pcsc://slot", "invalid_argument"},
        {"pcsc://slotA", "invalid_argument"},
        {"pcsc://slot99999999999", "out_of_range"},
        {"pcsc:/slot1", "bad path"},
        {"PCSC://slot1", "bad path"},
        {"/dev/hidraw0", "bad path"},
        {"", "bad path"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(indexOf(path), expected) << path;
}

TEST(PcscSlotPathTest, IndicesOutsideTheListSelectTheEmptyName)
{
    const std::string names("Reader A\0Reader B\0\0", 19);
    const std::vector<char> list(names.begin(), names.end());
    EXPECT_STREQ(readerNameAtSlot(list, 0), "Reader A");
    EXPECT_STREQ(readerNameAtSlot(list, 1), "Reader B");
    EXPECT_STREQ(readerNameAtSlot(list, 2), "");
    EXPECT_STREQ(readerNameAtSlot(list, 5), "");
    EXPECT_STREQ(readerNameAtSlot(list, -1), "");

    const std::vector<char> unterminated{'R', 'e', 'a', 'd', 'e', 'r'};
    EXPECT_STREQ(readerNameAtSlot(unterminated, 0), "");
    EXPECT_STREQ(readerNameAtSlot({}, 0), "");
}

} // namespace
