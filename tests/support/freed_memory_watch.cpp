/*
 * Counts released heap blocks that still contain a secret, using one global record that
 * FreedMemoryWatch switches on and off. Constructing a watch resets that record, so two watches
 * cannot be used at the same time.
 */
#include "freed_memory_watch.h"

#include <algorithm>

#include "heap_hooks.h"

namespace {

// The replaced operator delete can reach no other state than this.
struct WatchState {
    bool active = false;
    // A fixed array, so keeping the secret here needs no heap block of its own.
    char secret[128] = {};
    std::size_t secretLength = 0;
    int leaks = 0;
    std::size_t largestBlock = 0;
};

WatchState watchState;

} // namespace

void heap_watch::inspectReleasedBlock(const void* block, std::size_t size, std::size_t /*statedSize*/) noexcept
{
    if (!watchState.active || block == nullptr)
        return;
    watchState.largestBlock = std::max(watchState.largestBlock, size);
    const auto* bytes = static_cast<const char*>(block);
    if (std::search(bytes, bytes + size, watchState.secret, watchState.secret + watchState.secretLength) != bytes + size)
        ++watchState.leaks;
}

bool memoryContains(const void* memory, std::size_t size, const std::string& secret)
{
    const auto* bytes = static_cast<const char*>(memory);
    // An empty secret counts as contained unless size is 0.
    return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
}

FreedMemoryWatch::FreedMemoryWatch(const std::string& secret)
{
    watchState = {};
    // Only the first 128 bytes of a longer secret are searched for.
    const std::size_t length = std::min(secret.size(), sizeof(watchState.secret));
    std::copy_n(secret.begin(), length, watchState.secret);
    watchState.secretLength = length;
    // Set last, so that no block is compared with a partly copied secret.
    watchState.active = true;
}

FreedMemoryWatch::~FreedMemoryWatch() { watchState.active = false; }

int FreedMemoryWatch::leaks() const { return watchState.leaks; }

std::size_t FreedMemoryWatch::largestBlock() const { return watchState.largestBlock; }
