#pragma once

#include <cstddef>
#include <string>

// Watches every block given back to the global operator delete while a watch
// is active, and counts the blocks that still hold the watched secret. The
// test program links it with heap_hooks.cpp, whose operators report to it.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(const std::string& secret);
    ~FreedMemoryWatch();

    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // Blocks released with the secret still in them.
    int leaks() const;
    // Bytes of the largest block released while the watch was active.
    std::size_t largestBlock() const;
};

// True when `size` bytes at `memory` contain `secret`.
bool memoryContains(const void* memory, std::size_t size, const std::string& secret);
