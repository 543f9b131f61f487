#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// PC/SC device paths, "pcsc://slot" followed by a decimal reader index, name
// readers by their position in the reader list.

// The reader index of `path`, converted as std::stoi does (leading blanks and
// a sign allowed, stops at the first non-digit). Throws std::runtime_error
// "bad path" without the prefix, and std::stoi's std::invalid_argument or
// std::out_of_range when no int follows it.
int slotIndexOfPath(std::string_view path);

// The path of the reader at `slot`.
std::string pathOfSlot(std::size_t slot);

// The name at `index` of a reader list; the empty name for an index at or
// beyond its end, or a negative one.
std::string readerNameAtSlot(const std::vector<std::string>& readers, int index);

// Where the reader called `name` is in a reader list now: readers come and go,
// and the others move up or down the list.
std::optional<std::size_t> slotOfReader(const std::vector<std::string>& readers, std::string_view name);
