/*
 * Stores up to eight PINs, each XORed with its own random mask, in a separate anonymous mapping,
 * and compares memory with them byte by byte. loadWatchedPins fills the store before the other
 * functions are of use; they only read it, and without a store they find nothing.
 */
#include "watched_pins.h"

#include <cstring>

#include <sys/mman.h>
#include <sys/random.h>

namespace pin_watch {

namespace {

constexpr std::size_t maxPins = 8;
constexpr std::size_t maxPinLength = 63;

struct MaskedPin {
    unsigned char mask[maxPinLength];
    unsigned char masked[maxPinLength]; // the PIN XOR the mask
    std::size_t length;
};

struct PinStore {
    MaskedPin pins[maxPins];
    std::size_t count;
};

// Set once, before main.
PinStore* store = nullptr;

int hexDigitValue(char digit) noexcept
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// Masks the hex-encoded PIN from `hex` to the next comma or the end into
// `pin`, one byte at a time: no clear copy is ever made. Returns where the
// next PIN starts, and whether this one was well formed.
const char* loadPin(const char* hex, MaskedPin& pin, bool& wellFormed) noexcept
{
    // A failed or short read rejects the PIN, so none is kept under an incomplete mask. The loop
    // still runs, to find where the next PIN starts.
    wellFormed = getrandom(pin.mask, sizeof(pin.mask), 0) == static_cast<ssize_t>(sizeof(pin.mask));
    pin.length = 0;
    for (; *hex != '\0' && *hex != ','; hex += 2) {
        const int high = hexDigitValue(hex[0]);
        // A bad first digit makes low -1 too, so one test covers both. In an odd-length entry
        // hex[1] is the comma or NUL and fails as well, so hex never steps past the end.
        const int low = high < 0 ? -1 : hexDigitValue(hex[1]);
        // A 64th byte rejects the whole PIN instead of shortening it; skipping to the comma lets
        // the next one load.
        if (low < 0 || pin.length == maxPinLength) {
            wellFormed = false;
            while (*hex != '\0' && *hex != ',')
                ++hex;
            break;
        }
        // For "3A" this gives 3 << 4 | 10 = 0x3A; with a mask byte of 0x0F, 0x35 is stored.
        pin.masked[pin.length] = static_cast<unsigned char>((high << 4 | low) ^ pin.mask[pin.length]);
        ++pin.length;
    }
    // An empty entry is refused because a PIN of length 0 would match at every offset.
    wellFormed = wellFormed && pin.length > 0;
    return *hex == ',' ? hex + 1 : hex;
}

// Reads memory that may be released, or poisoned for a sanitizer; it reads
// much memory, so with no checks at all.
__attribute__((no_sanitize("address", "undefined"))) bool holdsPinAt(const unsigned char* memory, std::size_t available,
                                                       const MaskedPin& pin) noexcept
{
    if (available < pin.length)
        return false;
    for (std::size_t i = 0; i < pin.length; ++i) {
        if ((memory[i] ^ pin.mask[i]) != pin.masked[i])
            return false;
    }
    return true;
}

} // namespace

void loadWatchedPins(const char* hexList) noexcept
{
    // Anonymous mappings start zeroed, so count begins at 0.
    void* memory = mmap(nullptr, sizeof(PinStore), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    store = static_cast<PinStore*>(memory);
    while (*hexList != '\0' && store->count < maxPins) {
        bool wellFormed = false;
        hexList = loadPin(hexList, store->pins[store->count], wellFormed);
        // A rejected entry's slot is reused, so indexes number the accepted PINs: if the second of
        // three is malformed, the third gets index 1.
        if (wellFormed)
            ++store->count;
    }
}

std::size_t watchedPinCount() noexcept { return store == nullptr ? 0 : store->count; }

__attribute__((no_sanitize("address", "undefined"))) bool findWatchedPin(const void* memory, std::size_t size,
                                                                          std::size_t from, PinFound& found) noexcept
{
    if (store == nullptr)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (std::size_t offset = from; offset < size; ++offset) {
        for (std::size_t pin = 0; pin < store->count; ++pin) {
            if (holdsPinAt(bytes + offset, size - offset, store->pins[pin])) {
                found = {pin, offset};
                return true;
            }
        }
    }
    return false;
}

bool isWatchedPin(const char* text) noexcept
{
    const std::size_t length = std::strlen(text);
    for (std::size_t pin = 0; pin < watchedPinCount(); ++pin) {
        // Lengths must agree first, as holdsPinAt alone would accept a longer text that begins
        // with the PIN.
        if (store->pins[pin].length == length &&
            holdsPinAt(reinterpret_cast<const unsigned char*>(text), length, store->pins[pin]))
            return true;
    }
    return false;
}

bool overlapsPinStore(std::uintptr_t begin, std::uintptr_t end) noexcept
{
    const auto storeBegin = reinterpret_cast<std::uintptr_t>(store);
    // Both ranges exclude their end, so a mapping that ends exactly where the store begins does
    // not overlap it.
    return store != nullptr && begin < storeBegin + sizeof(PinStore) && storeBegin < end;
}

} // namespace pin_watch
