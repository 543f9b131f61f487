/*
 * Checks that a secure string behaves as a string yet leaves none of its characters behind in
 * memory. Two places are searched for the PIN: heap blocks, by a watch on the global operator
 * delete, and the object's own bytes, by building the object in storage that outlives it. The
 * watch must be active while blocks are released, and the storage is searched after the destructor
 * ran. A table of lifecycles is run with a short and a long PIN, since a string may hold short
 * text inline and long text on the heap. The last test shows that the search does find a PIN left
 * inline.
 */
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/events.h"
#include "common/secure_string.h"
#include "freed_memory_watch.h"

namespace {

const std::string shortPin = "4711";                                     // fits any small-string buffer
const std::string longPin = "correct-horse-battery-staple-0123456789ab"; // 41 characters

// Storage of our own for one object, so that the bytes it leaves behind can be
// inspected after its destructor ran.
template <class T>
class OwnedStorage {
public:
    // Builds the object in bytes_ by placement new, which allocates nothing for the object itself.
    // The storage does not track the object: the caller must pass it to destroy() before building
    // another or letting the storage go.
    template <class... Args>
    T& emplace(Args&&... args)
    {
        return *new (bytes_) T(std::forward<Args>(args)...);
    }
    // Runs the destructor only. The bytes stay part of this storage, so contains() can still read
    // them afterwards.
    void destroy(T& object) { object.~T(); }
    bool contains(const std::string& secret) const { return memoryContains(bytes_, sizeof(bytes_), secret); }

private:
    // Aligned for T, as placement new requires, and zeroed so that a PIN found here was put there
    // by the object.
    alignas(T) unsigned char bytes_[sizeof(T)] = {};
};

TEST(SecureStringTest, BehavesLikeAStringOfItsCharacters)
{
    SecureString pin(shortPin.c_str());
    pin.push_back('9');
    EXPECT_EQ(std::string_view(pin), "47119");
    EXPECT_EQ(pin.size(), 5u);
    // Four characters and the pushed one make five, so the terminator is at index 5.
    EXPECT_EQ(pin.c_str()[5], '\0');
    EXPECT_EQ(SecureString(std::string_view(longPin)), SecureString(longPin.c_str()));
}

TEST(SecureStringTest, NeverKeepsItsCharactersInsideTheObject)
{
    // A plain string of the same type would keep a short PIN inline.
    EXPECT_GT(SecureString().capacity(), SecureStringBase().capacity());

    SecureString source(shortPin.c_str());
    SecureString moved(std::move(source));
    EXPECT_GT(source.capacity(), SecureStringBase().capacity()); // NOLINT: the moved-from state is what is tested
    // Filling the moved-from string again must not bring it back to inline storage, so the PIN is
    // searched for in both objects.
    source.append(shortPin);
    EXPECT_FALSE(memoryContains(&source, sizeof(source), shortPin));
    EXPECT_FALSE(memoryContains(&moved, sizeof(moved), shortPin));
}

TEST(SecureStringTest, ALongPinLivesInOneHeapBlockThatIsWipedOnRelease)
{
    OwnedStorage<SecureString> storage;
    // Started before the string exists, so that each sized release of the string's blocks is
    // inspected.
    FreedMemoryWatch watch(longPin);
    SecureString& pin = storage.emplace(longPin.c_str());
    // capacity() leaves out the terminator: 41 characters need a block of at least 42 bytes.
    EXPECT_GE(pin.capacity() + 1, longPin.size() + 1);
    storage.destroy(pin);

    EXPECT_EQ(watch.leaks(), 0);
    // Proves that the watch saw a block big enough for the PIN. Without this, zero leaks could
    // also mean that no block was inspected.
    EXPECT_GE(watch.largestBlock(), longPin.size() + 1);
    EXPECT_FALSE(storage.contains(longPin));
}

// Every way a PIN is held, copied, moved or replaced: once all objects are
// gone, neither the blocks released nor the objects' own bytes hold it.
struct LifecycleCase {
    const char* name;
    // Gets two empty storages and the PIN. It must destroy each object it builds, as the storages
    // do not, and the checks that follow expect dead objects.
    std::function<void(OwnedStorage<SecureString>&, OwnedStorage<SecureString>&, const std::string&)> run;
};

std::vector<LifecycleCase> lifecycleCases()
{
    using Storage = OwnedStorage<SecureString>;
    return {
        {"destroy", [](Storage& a, Storage&, const std::string& pin) { a.destroy(a.emplace(pin.c_str())); }},
        {"copy",
         [](Storage& a, Storage& b, const std::string& pin) {
             SecureString& original = a.emplace(pin.c_str());
             SecureString& copy = b.emplace(original);
             a.destroy(original);
             b.destroy(copy);
         }},
        {"move",
         [](Storage& a, Storage& b, const std::string& pin) {
             SecureString& original = a.emplace(pin.c_str());
             SecureString& moved = b.emplace(std::move(original));
             // A moved-from string is still a live object and needs its destructor run as well.
             a.destroy(original);
             b.destroy(moved);
         }},
        {"copy assignment over a PIN",
         [](Storage& a, Storage& b, const std::string& pin) {
             SecureString& target = a.emplace(pin.c_str());
             SecureString& other = b.emplace("x");
             // The target's PIN is replaced while the target lives on, so the old characters have
             // to go by way of the assignment, not only the destructor.
             target = other;
             a.destroy(target);
             b.destroy(other);
         }},
        {"move assignment over a PIN",
         [](Storage& a, Storage& b, const std::string& pin) {
             SecureString& target = a.emplace(pin.c_str());
             SecureString& other = b.emplace("x");
             target = std::move(other);
             a.destroy(target);
             b.destroy(other);
         }},
        {"move assignment of a PIN",
         [](Storage& a, Storage& b, const std::string& pin) {
             SecureString& target = a.emplace("x");
             SecureString& source = b.emplace(pin.c_str());
             target = std::move(source);
             a.destroy(target);
             b.destroy(source);
         }},
        {"clear",
         [](Storage& a, Storage&, const std::string& pin) {
             SecureString& string = a.emplace(pin.c_str());
             string.clear();
             // Searches the whole capacity, because size() is 0 after clear() and would cover
             // nothing.
             EXPECT_FALSE(memoryContains(string.data(), string.capacity(), pin));
             a.destroy(string);
         }},
        {"growth into a larger block",
         [](Storage& a, Storage&, const std::string& pin) {
             SecureString& string = a.emplace(pin.c_str());
             // With the 41-character PIN this makes 241 characters. When they outgrow the block,
             // the old one is released in the middle of append(), with the watch active.
             string.append(200, '#');
             a.destroy(string);
         }},
        {"typed character by character",
         [](Storage& a, Storage&, const std::string& pin) {
             SecureString& string = a.emplace();
             for (const char c : pin)
                 string.push_back(c);
             a.destroy(string);
         }},
    };
}

TEST(SecureStringTest, NoBufferKeepsThePinOnceReleased)
{
    for (const std::string& pin : {shortPin, longPin}) {
        for (const LifecycleCase& lifecycle : lifecycleCases()) {
            SCOPED_TRACE(std::string(lifecycle.name) + ", PIN of " + std::to_string(pin.size()) + " characters");
            OwnedStorage<SecureString> first;
            OwnedStorage<SecureString> second;
            {
                // Each watch starts its counts from zero. Its scope ends after the lifecycle, so
                // releases by later checks and trace strings are not counted.
                FreedMemoryWatch watch(pin);
                lifecycle.run(first, second, pin);
                EXPECT_EQ(watch.leaks(), 0);
            }
            EXPECT_FALSE(first.contains(pin));
            EXPECT_FALSE(second.contains(pin));
        }
    }
}

TEST(SecureStringTest, TheQueuedCopyOfAPinEventIsWipedToo)
{
    for (const std::string& pin : {shortPin, longPin}) {
        SCOPED_TRACE(pin);
        OwnedStorage<Event::PinEntered> fired;
        OwnedStorage<Event::PinEntered> queued;
        {
            FreedMemoryWatch watch(pin);
            // The temporary event is destroyed at the end of this statement, inside the watch, so
            // its blocks are inspected along with those of the two stored events.
            Event::PinEntered& event = fired.emplace(Event::PinEntered{SecureString(pin.c_str())});
            // A second event with a PIN of its own, standing for the one a queue would hold. Both
            // are destroyed and searched separately.
            Event::PinEntered& copy = queued.emplace(event);
            EXPECT_EQ(copy.pin, event.pin);
            fired.destroy(event);
            queued.destroy(copy);
            EXPECT_EQ(watch.leaks(), 0);
        }
        EXPECT_FALSE(fired.contains(pin));
        EXPECT_FALSE(queued.contains(pin));
    }
}

TEST(SecureStringTest, APlainStringOfTheSameTypeWouldKeepAShortPin)
{
    // Shows that the inline check above can fail: the base type leaves the
    // PIN in the object's own bytes.
    OwnedStorage<SecureStringBase> storage;
    storage.destroy(storage.emplace(shortPin.c_str()));
    EXPECT_TRUE(storage.contains(shortPin));
}

} // namespace
