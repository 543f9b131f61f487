#pragma once

#include <cstddef>

// The most memory the process may hold for its data: the heap and every
// private writable mapping, the stacks of its threads included. A whole
// dialogue needs about 10 MiB, and a key holds at most a few thousand
// credentials, which libfido2 keeps in a few MiB more. But libfido2 allocates
// an entry for every relying party and every credential a key announces
// before it reads the first: a key announcing ten million would make the
// process grow by gigabytes. Under this ceiling the allocation fails, and the
// key ends in "Unknown error." as any key that answers wrongly.
inline constexpr std::size_t processDataLimit = std::size_t{64} << 20;

// Sets the ceiling (RLIMIT_DATA), soft and hard, unless a lower one is set
// already. Call it once, first thing in main. Builds with AddressSanitizer,
// which maps terabytes of shadow memory, run without it.
void limitProcessMemory() noexcept;
