#pragma once

#include <cstddef>
#include <string>

// Watches every block given back to the global operator delete while a watch
// is active, and counts the blocks that still hold the watched secret. It
// replaces the global operator new and delete, in all their forms but the
// aligned ones, of the test program that links it.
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
