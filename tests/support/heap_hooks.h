// The one watch over heap blocks in the tests: heap_hooks.cpp replaces every
// form of the global operator new and delete but the aligned ones, so that
// every block given back passes by the inspector of the program that links
// it, before it goes back to the C library. A unit-test program links
// freed_memory_watch.cpp as its inspector; the PIN watch preloaded into the
// whole program (tests/quality/pin_watch) has its own.
#pragma once

#include <cstddef>

namespace heap_watch {

// Defined by the program that links heap_hooks.cpp. Called with every block
// given back, while its contents are still there: `size` is the size asked for
// at allocation, `statedSize` what a sized delete named (0 for an unsized
// one). Must not allocate.
void inspectReleasedBlock(const void* block, std::size_t size, std::size_t statedSize) noexcept;

} // namespace heap_watch
