#include "common/memory_wipe.h"

#include "common/random_bytes.h"

void wipeMemory(void* memory, std::size_t size) noexcept
{
    if (size == 0)
        return;
    getRandomBytes(static_cast<unsigned char*>(memory), size);
    // The compiler must assume the asm reads the memory, so the stores stay.
    asm volatile("" : : "r"(memory) : "memory");
}
