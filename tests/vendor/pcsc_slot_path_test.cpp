/*
 * Checks the conversions between slot paths, reader indices and reader names. A helper turns both
 * results and exceptions into strings, so that one table can hold the good and the bad paths. The
 * other tests look names up by index and indices by name in fixed lists, so they need no reader.
 */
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
        // The message itself is returned, so the table pins its wording. The other two exceptions
        // get fixed names, because the standard library's message text varies.
        return error.what();
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    }
}

TEST(PcscSlotPathTest, TheIndexIsReadAsStoiDoes)
{
    // Reading stops at the first character that is no digit, and a leading space or sign is
    // accepted. So "-1" comes through as an index, which the name lookup has to cope with.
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
    const std::vector<std::string> readers{"Reader A", "Reader B"};
    EXPECT_EQ(readerNameAtSlot(readers, 0), "Reader A");
    EXPECT_EQ(readerNameAtSlot(readers, 1), "Reader B");
    EXPECT_EQ(readerNameAtSlot(readers, 2), "");
    EXPECT_EQ(readerNameAtSlot(readers, 5), "");
    EXPECT_EQ(readerNameAtSlot(readers, -1), "");
    EXPECT_EQ(readerNameAtSlot({}, 0), "");
}

TEST(PcscSlotPathTest, AReaderIsFoundAgainByItsNameWhereverItMoved)
{
    // When A goes, "Reader B 00 01" moves from 2 to 1, and the old index 2 now means "Reader C".
    const std::vector<std::string> before{"Reader A", "Reader B 00 00", "Reader B 00 01"};
    const std::vector<std::string> after{"Reader B 00 00", "Reader B 00 01", "Reader C"}; // A went, C came
    EXPECT_EQ(slotOfReader(before, "Reader B 00 01"), 2u);
    EXPECT_EQ(slotOfReader(after, "Reader B 00 01"), 1u);
    EXPECT_EQ(slotOfReader(after, "Reader A"), std::nullopt);
    // A name is matched whole, not as the beginning of another.
    EXPECT_EQ(slotOfReader(after, "Reader B"), std::nullopt);
    EXPECT_EQ(pathOfSlot(1), "pcsc://slot1");
}

} // namespace
