/*
 * Inspects heap blocks as operator delete gives them up, searching each for a watched PIN and
 * matching it against the PIN copies handed over earlier. Both entry points write into one static
 * record of counters and fixed arrays, because the inspector runs inside operator delete and must
 * not allocate. followHandedPin has to run before the PIN's block is released, or that release is
 * not matched. The report is read from the same record after the watch is switched off.
 */
#include "released_block_watch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <execinfo.h>

#include "heap_hooks.h"
#include "report_text.h"
#include "watch.h"
#include "watched_pins.h"

namespace pin_watch {

namespace {

constexpr std::size_t maxFollowedCopies = 256;
constexpr std::size_t maxRecordedLeaks = 8;
constexpr int maxFrames = 32;

struct Leak {
    std::size_t size;
    std::size_t pin;
    void* frames[maxFrames];
    int frameCount;
};

// A PIN handed to libfido2, until the block that held it is released.
struct FollowedCopy {
    // Kept as an address only: the bytes behind it may be gone by the time it is compared.
    const char* pin;
    bool released;
};

// What the watch found. The operators it hooks are global, so this is too; it
// is zero-initialised before any code runs, and so usable by allocations made
// before the watch starts.
struct ReleasedBlocks {
    unsigned long released;
    unsigned long long releasedBytes;
    unsigned long holdingPin;
    unsigned long sizeMismatches;
    unsigned long handedPinsNotWatched;
    FollowedCopy followed[maxFollowedCopies];
    std::size_t followedCount;
    Leak leaks[maxRecordedLeaks];
    std::size_t leakCount;
};

ReleasedBlocks blocks;

void recordLeak(std::size_t size, std::size_t pin)
{
    ++blocks.holdingPin;
    // The counter above has already risen, so ten leaking blocks are reported as 10 while only the
    // first eight are listed.
    if (blocks.leakCount == maxRecordedLeaks)
        return;
    Leak& leak = blocks.leaks[blocks.leakCount++];
    leak.size = size;
    leak.pin = pin;
    // Stores bare return addresses; turning them into names allocates, so that waits for
    // writeLeak.
    leak.frameCount = backtrace(leak.frames, maxFrames);
}

void writeLeak(std::FILE* file, const Leak& leak)
{
    std::fprintf(file, "{\"size\": %zu, \"pin\": %zu, \"stack\": [", leak.size, leak.pin);
    char** symbols = backtrace_symbols(leak.frames, leak.frameCount);
    // backtrace_symbols returns null when it runs out of memory; the stack is then written as an
    // empty array.
    for (int i = 0; symbols != nullptr && i < leak.frameCount; ++i) {
        std::fputs(i == 0 ? "" : ", ", file);
        writeJsonString(file, symbols[i]);
    }
    std::free(symbols);
    std::fputs("]}", file);
}

} // namespace

} // namespace pin_watch

void heap_watch::inspectReleasedBlock(const void* block, std::size_t size, std::size_t statedSize) noexcept
{
    using namespace pin_watch;
    if (!watching())
        return;
    ++blocks.released;
    blocks.releasedBytes += size;
    if (statedSize != 0 && statedSize != size)
        ++blocks.sizeMismatches;

    // The PIN may lie anywhere inside the block, so a range is tested, not equality. For 16 bytes
    // at 0x1000, a PIN at 0x100f matches and one at 0x1010 does not.
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t i = 0; i < blocks.followedCount; ++i) {
        FollowedCopy& copy = blocks.followed[i];
        const auto pin = reinterpret_cast<std::uintptr_t>(copy.pin);
        if (!copy.released && pin >= begin && pin < begin + size)
            copy.released = true;
    }
    // Stops at the first PIN found, so a block holding two counts as one leak.
    if (PinFound found{}; findWatchedPin(block, size, 0, found))
        recordLeak(size, found.pin);
}

namespace pin_watch {

void followHandedPin(const char* pin) noexcept
{
    if (!watching() || pin == nullptr)
        return;
    if (!isWatchedPin(pin))
        ++blocks.handedPinsNotWatched;
    // An unwatched PIN is followed too. Once the array is full, further copies are not followed
    // and pinCopiesHanded stays at 256.
    if (blocks.followedCount < maxFollowedCopies)
        blocks.followed[blocks.followedCount++] = {pin, false};
}

void writeReleasedBlockReport(std::FILE* file) noexcept
{
    const auto released = std::count_if(blocks.followed, blocks.followed + blocks.followedCount,
                                        [](const FollowedCopy& copy) { return copy.released; });
    std::fprintf(file,
                 "\"releasedBlocks\": %lu, \"releasedBytes\": %llu, \"blocksHoldingPin\": %lu, "
                 "\"sizeMismatches\": %lu, \"pinCopiesHanded\": %zu, \"handedCopiesReleased\": %ld, "
                 "\"handedPinsNotWatched\": %lu, \"leaks\": [",
                 blocks.released, blocks.releasedBytes, blocks.holdingPin, blocks.sizeMismatches,
                 blocks.followedCount, static_cast<long>(released), blocks.handedPinsNotWatched);
    for (std::size_t i = 0; i < blocks.leakCount; ++i) {
        std::fputs(i == 0 ? "" : ", ", file);
        writeLeak(file, blocks.leaks[i]);
    }
    std::fputs("]", file);
}

} // namespace pin_watch
