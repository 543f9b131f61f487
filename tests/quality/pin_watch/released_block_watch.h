#pragma once

#include <cstddef>

// The watch over the program's own heap blocks, loaded into the program with
// LD_PRELOAD. It is active when PIN_WATCH_REPORT names a report file; then
// PIN_WATCH_SECRETS holds the watched PINs, one a line. Every block the
// program gives back to operator delete is searched for them, and every PIN
// the program hands to libfido2 is followed until its block is given back.
// At exit the report file receives, as JSON:
//   releasedBlocks, releasedBytes  the blocks searched
//   blocksHoldingPin               released blocks that still held a PIN
//   pinCopiesHanded                PINs handed to libfido2
//   handedCopiesReleased           of those, the copies whose block was released
//   sizeMismatches                 sized deletes that named a wrong size
//   leaks                          the first leaking blocks: size, PIN, call stack
// Without PIN_WATCH_REPORT the library only passes everything on.
namespace pin_watch {

// A block given back by the program, before it goes to the C library. `size`
// is the size requested at allocation; `statedSize` is what a sized delete
// named (0 for an unsized one).
void inspectReleasedBlock(const void* block, std::size_t size, std::size_t statedSize) noexcept;

// `pin` is about to be handed to libfido2.
void followHandedPin(const char* pin) noexcept;

} // namespace pin_watch
