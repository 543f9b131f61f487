// Arbitrary answers-to-reset, also longer than any ATR, read as a token's ATR.
// The parser's verdict and historical bytes must be those of the ISO/IEC
// 7816-3 layout, walked here group by group: a format byte (T0, then each TDi)
// is followed by the TA, TB and TC bytes it announces, then by the next
// format byte when it announces TD; the historical bytes come last.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.h"
#include "fuzz_check.h"
#include "vendor/atr_parser.h"

namespace {

enum class Verdict { BadAtr, BadHistoricalBytes, Foreign, Maker };

struct Reading {
    Verdict verdict;
    std::vector<unsigned char> historicalBytes; // when the ATR itself is well-formed
};

constexpr unsigned char announcesTaTbTc = 0x70;
constexpr unsigned char announcesTd = 0x80;

Verdict expectedVerdictOfHistoricalBytes(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() == 1 || bytes[0] != 0x80 || bytes[1] != 0x5D)
        return Verdict::BadHistoricalBytes;
    const std::size_t nameLength = sizeof(PlovrinProductName) - 1;
    if (bytes.size() != 2 + nameLength)
        return Verdict::Foreign;
    return std::memcmp(bytes.data() + 2, PlovrinProductName, nameLength) == 0 ? Verdict::Maker : Verdict::Foreign;
}

Reading expectedReading(const unsigned char* atr, std::size_t length)
{
    if (length < 2 || length > maxAtrLength)
        return {Verdict::BadAtr, {}};
    std::size_t formatIndex = 1; // T0
    std::size_t afterGroup = 0;
    for (;;) {
        const unsigned char format = atr[formatIndex];
        afterGroup = formatIndex + 1 + std::bitset<8>(format & announcesTaTbTc).count();
        if ((format & announcesTd) == 0)
            break;
        formatIndex = afterGroup;
        if (formatIndex >= length)
            return {Verdict::BadAtr, {}};
    }
    const std::size_t historicalCount = atr[1] & 0x0F;
    if (historicalCount == 0 || afterGroup + historicalCount > length)
        return {Verdict::BadAtr, {}};
    std::vector<unsigned char> historicalBytes(atr + afterGroup, atr + afterGroup + historicalCount);
    return {expectedVerdictOfHistoricalBytes(historicalBytes), historicalBytes};
}

Reading actualReading(const unsigned char* atr, std::size_t length)
{
    std::vector<unsigned char> historicalBytes;
    try {
        historicalBytes = historicalBytesOfAtr(atr, length);
    } catch (const std::runtime_error& error) {
        FUZZ_EXPECT(std::string(error.what()) == "bad atr");
        return {Verdict::BadAtr, {}};
    }
    try {
        return {isPlovrinHistoricalBytes(historicalBytes) ? Verdict::Maker : Verdict::Foreign, historicalBytes};
    } catch (const std::runtime_error& error) {
        FUZZ_EXPECT(std::string(error.what()) == "bad historical bytes");
        return {Verdict::BadHistoricalBytes, historicalBytes};
    }
}

// isPlovrinAtr is the two steps together.
Verdict verdictOfWholeAtr(const unsigned char* atr, std::size_t length)
{
    try {
        return isPlovrinAtr(atr, length) ? Verdict::Maker : Verdict::Foreign;
    } catch (const std::runtime_error& error) {
        return std::string(error.what()) == "bad atr" ? Verdict::BadAtr : Verdict::BadHistoricalBytes;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Reading expected = expectedReading(data, size);
    const Reading actual = actualReading(data, size);
    FUZZ_EXPECT(actual.verdict == expected.verdict);
    FUZZ_EXPECT(actual.historicalBytes == expected.historicalBytes);
    FUZZ_EXPECT(verdictOfWholeAtr(data, size) == expected.verdict);
    return 0;
}
