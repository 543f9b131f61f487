#include "released_block_watch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>

namespace pin_watch {

namespace {

constexpr std::size_t maxSecrets = 8;
constexpr std::size_t maxSecretLength = 63; // the longest PIN
constexpr std::size_t maxFollowedCopies = 256;
constexpr std::size_t maxRecordedLeaks = 8;
constexpr int maxFrames = 32;

struct Secret {
    char text[maxSecretLength + 1];
    std::size_t length;
};

struct Leak {
    std::size_t size;
    std::size_t secret;
    void* frames[maxFrames];
    int frameCount;
};

// A PIN handed to libfido2, until the block that held it is released.
struct FollowedCopy {
    const char* pin;
    bool released;
};

// Everything the watch knows. The operators it hooks are global, so this is
// too; it is filled before main and read after the program's own exit.
struct Watch {
    char reportPath[4096];
    Secret secrets[maxSecrets];
    std::size_t secretCount;
    unsigned long releasedBlocks;
    unsigned long long releasedBytes;
    unsigned long blocksHoldingPin;
    unsigned long sizeMismatches;
    unsigned long handedPinsNotWatched;
    FollowedCopy followed[maxFollowedCopies];
    std::size_t followedCount;
    Leak leaks[maxRecordedLeaks];
    std::size_t leakCount;
};

// Zero-initialised before any code runs, and so usable by allocations made
// before this library's constructor.
Watch watch;
bool watching = false;

void readSecrets(const char* lines)
{
    while (*lines != '\0' && watch.secretCount < maxSecrets) {
        const char* end = std::strchr(lines, '\n');
        const std::size_t length = end == nullptr ? std::strlen(lines) : static_cast<std::size_t>(end - lines);
        if (length > 0 && length <= maxSecretLength) {
            Secret& secret = watch.secrets[watch.secretCount++];
            std::memcpy(secret.text, lines, length);
            secret.length = length;
        }
        lines += end == nullptr ? length : length + 1;
    }
}

// Which secret `size` bytes at `memory` hold, or maxSecrets for none.
std::size_t secretIn(const void* memory, std::size_t size)
{
    const char* bytes = static_cast<const char*>(memory);
    for (std::size_t i = 0; i < watch.secretCount; ++i) {
        const Secret& secret = watch.secrets[i];
        if (std::search(bytes, bytes + size, secret.text, secret.text + secret.length) != bytes + size)
            return i;
    }
    return maxSecrets;
}

bool isWatchedSecret(const char* text)
{
    return std::any_of(watch.secrets, watch.secrets + watch.secretCount, [text](const Secret& secret) {
        return std::strncmp(text, secret.text, secret.length + 1) == 0;
    });
}

void recordLeak(std::size_t size, std::size_t secret)
{
    ++watch.blocksHoldingPin;
    if (watch.leakCount == maxRecordedLeaks)
        return;
    Leak& leak = watch.leaks[watch.leakCount++];
    leak.size = size;
    leak.secret = secret;
    leak.frameCount = backtrace(leak.frames, maxFrames);
}

void writeJsonString(std::FILE* file, const char* text)
{
    std::fputc('"', file);
    for (; *text != '\0'; ++text) {
        if (*text == '"' || *text == '\\')
            std::fputc('\\', file);
        if (static_cast<unsigned char>(*text) >= 0x20)
            std::fputc(*text, file);
    }
    std::fputc('"', file);
}

void writeLeak(std::FILE* file, const Leak& leak)
{
    std::fprintf(file, "{\"size\": %zu, \"pin\": ", leak.size);
    writeJsonString(file, watch.secrets[leak.secret].text);
    std::fputs(", \"stack\": [", file);
    char** symbols = backtrace_symbols(leak.frames, leak.frameCount);
    for (int i = 0; symbols != nullptr && i < leak.frameCount; ++i) {
        std::fputs(i == 0 ? "" : ", ", file);
        writeJsonString(file, symbols[i]);
    }
    std::free(symbols);
    std::fputs("]}", file);
}

__attribute__((constructor)) void startWatching()
{
    const char* report = std::getenv("PIN_WATCH_REPORT");
    const char* secrets = std::getenv("PIN_WATCH_SECRETS");
    if (report == nullptr || std::strlen(report) >= sizeof(watch.reportPath))
        return;
    std::strcpy(watch.reportPath, report);
    readSecrets(secrets == nullptr ? "" : secrets);
    watching = true;
}

__attribute__((destructor)) void writeReport()
{
    if (!watching)
        return;
    watching = false;
    std::FILE* file = std::fopen(watch.reportPath, "w");
    if (file == nullptr)
        return;
    const auto released = std::count_if(watch.followed, watch.followed + watch.followedCount,
                                        [](const FollowedCopy& copy) { return copy.released; });
    std::fprintf(file,
                 "{\"watchedPins\": %zu, \"releasedBlocks\": %lu, \"releasedBytes\": %llu, "
                 "\"blocksHoldingPin\": %lu, \"sizeMismatches\": %lu, \"pinCopiesHanded\": %zu, "
                 "\"handedCopiesReleased\": %ld, \"handedPinsNotWatched\": %lu, \"leaks\": [",
                 watch.secretCount, watch.releasedBlocks, watch.releasedBytes, watch.blocksHoldingPin,
                 watch.sizeMismatches, watch.followedCount, static_cast<long>(released), watch.handedPinsNotWatched);
    for (std::size_t i = 0; i < watch.leakCount; ++i) {
        std::fputs(i == 0 ? "" : ", ", file);
        writeLeak(file, watch.leaks[i]);
    }
    std::fputs("]}\n", file);
    std::fclose(file);
}

} // namespace

void inspectReleasedBlock(const void* block, std::size_t size, std::size_t statedSize) noexcept
{
    if (!watching)
        return;
    ++watch.releasedBlocks;
    watch.releasedBytes += size;
    if (statedSize != 0 && statedSize != size)
        ++watch.sizeMismatches;

    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t i = 0; i < watch.followedCount; ++i) {
        FollowedCopy& copy = watch.followed[i];
        const auto pin = reinterpret_cast<std::uintptr_t>(copy.pin);
        if (!copy.released && pin >= begin && pin < begin + size)
            copy.released = true;
    }
    if (const std::size_t secret = secretIn(block, size); secret != maxSecrets)
        recordLeak(size, secret);
}

void followHandedPin(const char* pin) noexcept
{
    if (!watching || pin == nullptr)
        return;
    if (!isWatchedSecret(pin))
        ++watch.handedPinsNotWatched;
    if (watch.followedCount < maxFollowedCopies)
        watch.followed[watch.followedCount++] = {pin, false};
}

} // namespace pin_watch
