#include "freed_memory_watch.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// The replaced operator delete can reach no other state than this.
struct WatchState {
    bool active = false;
    char secret[128] = {};
    std::size_t secretLength = 0;
    int leaks = 0;
    std::size_t largestBlock = 0;
};

WatchState watchState;

void inspectBlock(const void* block, std::size_t size) noexcept
{
    if (!watchState.active || block == nullptr)
        return;
    watchState.largestBlock = std::max(watchState.largestBlock, size);
    const auto* bytes = static_cast<const char*>(block);
    if (std::search(bytes, bytes + size, watchState.secret, watchState.secret + watchState.secretLength) != bytes + size)
        ++watchState.leaks;
}

} // namespace

bool memoryContains(const void* memory, std::size_t size, const std::string& secret)
{
    const auto* bytes = static_cast<const char*>(memory);
    return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
}

FreedMemoryWatch::FreedMemoryWatch(const std::string& secret)
{
    watchState = {};
    const std::size_t length = std::min(secret.size(), sizeof(watchState.secret));
    std::copy_n(secret.begin(), length, watchState.secret);
    watchState.secretLength = length;
    watchState.active = true;
}

FreedMemoryWatch::~FreedMemoryWatch() { watchState.active = false; }

int FreedMemoryWatch::leaks() const { return watchState.leaks; }

std::size_t FreedMemoryWatch::largestBlock() const { return watchState.largestBlock; }

// Every form of the global operator new and delete is replaced, so that each
// block comes from malloc and goes back to free whichever pair the code uses
// (a sanitizer runtime would otherwise pair its own operator new with our
// free). Aligned forms stay the library's: they never reach these.
void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

// Only sized deletes tell the block's size; the wiping allocator always uses
// them. Unsized deletes of other code are not inspected.
void operator delete(void* block, std::size_t size) noexcept
{
    inspectBlock(block, size);
    std::free(block);
}

void operator delete[](void* block, std::size_t size) noexcept { ::operator delete(block, size); }

void operator delete(void* block) noexcept { std::free(block); }

void operator delete[](void* block) noexcept { ::operator delete(block); }

void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
