/*
 * Decides whether an answer-to-reset carries the expected product name. The historical bytes are
 * first located by walking the format bytes, then compared with a two-byte header and the name.
 * Malformed input or another header throws; a different name only yields false.
 */
#include "vendor/atr_parser.h"

#include <bitset>
#include <cstring>
#include <stdexcept>

#include "build_settings.h"

namespace {

constexpr unsigned char interfaceBytesTaTbTc = 0x70;
constexpr unsigned char interfaceByteTd = 0x80;
constexpr unsigned char historicalCountMask = 0x0F;

constexpr unsigned char compactTlvCategory = 0x80;
constexpr unsigned char issuerDataHeader = 0x5D; // tag 5, length 13
constexpr std::size_t productNameLength = sizeof(PlovrinProductName) - 1;
constexpr std::size_t plovrinHistoricalLength = 2 + productNameLength;

[[noreturn]] void throwBadAtr()
{
    throw std::runtime_error("bad atr");
}

std::size_t countOf(unsigned char bits)
{
    return std::bitset<8>(bits).count();
}

} // namespace

std::vector<unsigned char> historicalBytesOfAtr(const unsigned char* atr, std::size_t length)
{
    if (length < 2 || length > maxAtrLength)
        throwBadAtr();

    // Each format byte (T0, then every TDi) announces the interface bytes
    // after it; the historical bytes follow the last of them.
    unsigned char formatByte = atr[1];
    std::size_t position = 2;
    for (;;) {
        // One byte is skipped per set bit: T0 0x95 leaves 0x10, so position goes from 2 to 3,
        // where TD1 is read.
        position += countOf(formatByte & interfaceBytesTaTbTc);
        // Equality fails too, since a TDi or a historical byte must still follow.
        if (position >= length)
            throwBadAtr();
        if ((formatByte & interfaceByteTd) == 0)
            break;
        formatByte = atr[position++];
        if (position >= length)
            throwBadAtr();
    }

    // Taken from T0 again, because formatByte may by now hold a TDi, whose low bits are no count.
    const std::size_t historicalCount = atr[1] & historicalCountMask;
    if (historicalCount == 0 || position + historicalCount > length)
        throwBadAtr();
    return {atr + position, atr + position + historicalCount};
}

bool isPlovrinHistoricalBytes(const std::vector<unsigned char>& historicalBytes)
{
    if (historicalBytes.size() < 2 || historicalBytes[0] != compactTlvCategory ||
        historicalBytes[1] != issuerDataHeader)
        throw std::runtime_error("bad historical bytes");
    // Must come before memcmp, which would read past the end of a shorter vector.
    if (historicalBytes.size() != plovrinHistoricalLength)
        return false;
    return std::memcmp(historicalBytes.data() + 2, PlovrinProductName, productNameLength) == 0;
}

bool isPlovrinAtr(const unsigned char* atr, std::size_t length)
{
    return isPlovrinHistoricalBytes(historicalBytesOfAtr(atr, length));
}
