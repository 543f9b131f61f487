/*
 * Fills a buffer in eight-byte words from an engine that each thread seeds at its first call, so
 * calls share no state and need no lock.
 */
#include "common/random_bytes.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace {

std::mt19937_64& threadEngine()
{
    // The thread's hash tells apart the seeds of threads that start on the same clock tick.
    thread_local std::mt19937_64 engine{[] {
        const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto threadHash = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        return ticks + threadHash;
    }()};
    return engine;
}

} // namespace

void getRandomBytes(unsigned char* buffer, unsigned long length)
{
    auto& engine = threadEngine();
    constexpr unsigned long wordSize = sizeof(std::uint64_t);

    for (; length >= wordSize; length -= wordSize, buffer += wordSize) {
        const std::uint64_t word = engine();
        std::memcpy(buffer, &word, wordSize);
    }
    // A length of 13 leaves 5 bytes here, taken from one more word, lowest first.
    if (length > 0) {
        std::uint64_t word = engine();
        for (unsigned long i = 0; i < length; ++i, word >>= 8)
            buffer[i] = static_cast<unsigned char>(word & 0xFF);
    }
}
