#pragma once

#include <cstddef>
#include <cstdint>

// The PINs the watch looks for. They are kept masked (each byte XORed with a
// random byte of its own) in a mapping of the watch's own, which the search of
// the live memory leaves out, and they are compared without being unmasked:
// the watch itself holds no PIN in clear where a search could find it.
namespace pin_watch {

// Loads the PINs from `hexList`: each PIN's bytes in hexadecimal, the PINs
// separated by commas. The PINs come hex-encoded because the environment the
// list comes from lives in the searched memory too. PINs that are not hex or
// longer than 63 bytes are left out.
void loadWatchedPins(const char* hexList) noexcept;

std::size_t watchedPinCount() noexcept;

struct PinFound {
    std::size_t pin;    // index in the list
    std::size_t offset; // where in the memory searched
};

// The first watched PIN that `size` bytes at `memory` hold, from `from` on.
// Returns false when there is none. `memory` may be memory that the program
// has released or that a sanitizer marks as unaddressable.
bool findWatchedPin(const void* memory, std::size_t size, std::size_t from, PinFound& found) noexcept;

// Whether the NUL-terminated `text` is one of the watched PINs.
bool isWatchedPin(const char* text) noexcept;

// Whether the memory from `begin` to `end` holds the masked PINs.
bool overlapsPinStore(std::uintptr_t begin, std::uintptr_t end) noexcept;

} // namespace pin_watch
