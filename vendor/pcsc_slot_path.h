#pragma once

#include <string_view>
#include <vector>

// PC/SC device paths, "pcsc://slot" followed by a decimal reader index, name
// readers by their position in the reader list.

// The reader index of `path`, converted as std::stoi does (leading blanks and
// a sign allowed, stops at the first non-digit). Throws std::runtime_error
// "bad path" without the prefix, and std::stoi's std::invalid_argument or
// std::out_of_range when no int follows it.
int slotIndexOfPath(std::string_view path);

// The name at `index` in a reader list as SCardListReaders fills it in (names
// ended by a zero byte, the list by an empty name). An index at or beyond the
// end of the list, or a negative one, gives the empty name.
const char* readerNameAtSlot(const std::vector<char>& readerList, int index) noexcept;
