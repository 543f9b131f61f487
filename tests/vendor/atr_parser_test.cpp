/*
 * Runs hand-built ATRs through isPlovrinAtr and historicalBytesOfAtr. Most inputs join a
 * hexadecimal header to the maker's name, whole, shortened or altered. verdictOn turns the boolean
 * result and the exception text alike into a string, so that one table can hold accepted, foreign
 * and malformed ATRs.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "byte_strings.h"
#include "vendor/atr_parser.h"

namespace {

// The cases rely on a length of 13: with 0x80 and 0x5D before it, the name makes the 15 historical
// bytes that the low digit of 0x8F announces.
const Bytes makerName = bytesOf(PlovrinProductName);

// What the maker-token test makes of an ATR: "maker", "other", or the text of
// the std::runtime_error it throws.
std::string verdictOn(const Bytes& atr)
{
    try {
        return isPlovrinAtr(atr.data(), atr.size()) ? "maker" : "other";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

Bytes withChangedNameByte(Bytes name, std::size_t index)
{
    // Flipping one bit guarantees a different byte; at() throws for an index past the name.
    name.at(index) ^= 0x01;
    return name;
}

struct AtrCase {
    const char* description;
    Bytes atr;
    const char* verdict;
};

TEST(AtrParserTest, RecognisesTheMakersTokensAndRefusesMalformedAtrs)
{
    // The high digit of the second byte announces interface bytes, the low digit is K. 0x7F
    // promises TA1, TB1 and TC1 but no TD1, and 0xF5 promises four bytes where only three follow.
    // The 34 bytes are 6 of header, 13 of name and 15 zeros, one more than an ATR may have.
    const AtrCase cases[] = {
        // TD1 = 0x80 announces TD2 only, TD2 = 0x01 nothing more.
        {"maker's ATR without TCK", concat({bytesFromHex("3B 8F 80 01 80 5D"), makerName}), "maker"},
        {"maker's ATR with TCK", concat({bytesFromHex("3B 8F 80 01 80 5D"), makerName, bytesFromHex("5A")}),
         "maker"},
        {"TA1, TB1, TC1 before the name", concat({bytesFromHex("3B 7F 11 22 33 80 5D"), makerName}), "maker"},
        {"TA2, TB2, TC2 after TD1", concat({bytesFromHex("3B 8F 70 11 22 33 80 5D"), makerName}), "maker"},
        {"first name byte changed", concat({bytesFromHex("3B 8F 80 01 80 5D"), withChangedNameByte(makerName, 0)}),
         "other"},
        {"last name byte changed",
         concat({bytesFromHex("3B 8F 80 01 80 5D"), withChangedNameByte(makerName, 12)}), "other"},
        {"K = 14", concat({bytesFromHex("3B 8E 80 01 80 5D"), Bytes(makerName.begin(), makerName.end() - 1)}),
         "other"},
        {"K = 15 taken from a longer ATR", concat({bytesFromHex("3B 8F 80 01 80 5D"), makerName, makerName}),
         "maker"},
        {"K = 2, header only", bytesFromHex("3B 02 80 5D"), "other"},
        {"historical bytes begin 0x31", concat({bytesFromHex("3B 8F 80 01 31 5D"), makerName}),
         "bad historical bytes"},
        {"second byte not 0x5D", concat({bytesFromHex("3B 8F 80 01 80 73"), makerName}), "bad historical bytes"},
        {"K = 1", bytesFromHex("3B 81 80 01 80"), "bad historical bytes"},
        {"one byte", bytesFromHex("3B"), "bad atr"},
        {"no byte", Bytes{}, "bad atr"},
        {"34 bytes", concat({bytesFromHex("3B 8F 80 01 80 5D"), makerName, Bytes(15, 0)}), "bad atr"},
        {"K = 0", bytesFromHex("3B 80 01 00"), "bad atr"},
        {"TS and T0 only", bytesFromHex("3B 0F"), "bad atr"},
        {"TA1 to TD1 run past the end", bytesFromHex("3B F5 11 22 33"), "bad atr"},
        {"TD1 announces a missing TD2", bytesFromHex("3B 81 80"), "bad atr"},
        {"fewer historical bytes than K",
         concat({bytesFromHex("3B 8F 80 01 80 5D"), Bytes(makerName.begin(), makerName.end() - 1)}), "bad atr"},
    };
    for (const AtrCase& test : cases) {
        SCOPED_TRACE(test.description);
        EXPECT_EQ(verdictOn(test.atr), test.verdict);
    }
}

TEST(AtrParserTest, HistoricalBytesFollowTheLastInterfaceByte)
{
    // 0x96 announces TA1 (11) and TD1 (80) with K = 6; TD1 announces TD2 (01). The six bytes after
    // that are the historical ones, and the final 5A must be left out.
    const Bytes atr = bytesFromHex("3B 96 11 80 01 80 73 C0 21 C0 56 5A");
    EXPECT_EQ(historicalBytesOfAtr(atr.data(), atr.size()), bytesFromHex("80 73 C0 21 C0 56"));
}

} // namespace
