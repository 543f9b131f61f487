#pragma once

#include <cstddef>

// Overwrites `size` bytes at `memory` with random bytes. The write is not
// optimised away even when the memory is released right after.
void wipeMemory(void* memory, std::size_t size) noexcept;
