#pragma once

#include <cstddef>
#include <cstdio>

// The watch over the program's own heap blocks (see watch.h), the inspector of
// tests/support/heap_hooks.h. Every block the program gives back to operator
// delete is searched for the watched PINs, and
// every PIN the program hands to libfido2 is followed until its block is given
// back. Report fields:
//   releasedBlocks, releasedBytes  the blocks searched
//   blocksHoldingPin               released blocks that still held a PIN
//   pinCopiesHanded                PINs handed to libfido2
//   handedCopiesReleased           of those, the copies whose block was released
//   handedPinsNotWatched           handed PINs that are none of the watched ones
//   sizeMismatches                 sized deletes that named a wrong size
//   leaks                          the first leaking blocks: size, PIN (its
//                                  index in the list), call stack
namespace pin_watch {

// `pin` is about to be handed to libfido2.
void followHandedPin(const char* pin) noexcept;

// Writes the report fields, without the braces around them.
void writeReleasedBlockReport(std::FILE* file) noexcept;

} // namespace pin_watch
