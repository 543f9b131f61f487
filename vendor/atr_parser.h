#pragma once

#include <cstddef>
#include <vector>

// Reading the answer-to-reset (ISO/IEC 7816-3) of a token behind a PC/SC
// reader, and recognising the maker's tokens by its historical bytes.

// The longest ATR.
inline constexpr std::size_t maxAtrLength = 33;

// The K historical bytes announced by T0 after the interface bytes; the check
// byte is not verified. Throws std::runtime_error "bad atr" when the length is
// outside 2..33, the interface bytes or the historical bytes run past the end,
// or K is 0.
std::vector<unsigned char> historicalBytesOfAtr(const unsigned char* atr, std::size_t length);

// Whether the historical bytes are the maker's: 0x80 (COMPACT-TLV follows),
// 0x5D (card issuer's data, 13 bytes), then PlovrinProductName. Throws
// std::runtime_error "bad historical bytes" when there is a single byte or
// they do not begin with 0x80 0x5D.
bool isPlovrinHistoricalBytes(const std::vector<unsigned char>& historicalBytes);

// Both of the above.
bool isPlovrinAtr(const unsigned char* atr, std::size_t length);
