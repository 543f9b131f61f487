#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "common/secure_string.h"
#include "recording_machine.h"
#include "test_console.h"
#include "freed_memory_watch.h"

namespace {

// Longer than any small-string buffer, so that it can only live in heap blocks.
const std::string pin = "correct-horse-battery-staple-0123456789ab";

// From the reader into the event, the PIN passes through no block of its own
// that could be released with the PIN still in it.
TEST(PinMemoryTest, ThePinGoesIntoTheEventWithoutACopyLeftBehind)
{
    RecordingMachine<> machine;
    machine.events.reserve(1);
    resetConsole(pin + "\n");
    {
        const FreedMemoryWatch watch(pin);
        {
            TestInteractor::EnumPinEnterInteraction<RecordingMachine<>> prompt(machine);
            prompt.startInteraction();
        }
        ASSERT_EQ(machine.events.size(), 1u);
        EXPECT_EQ(std::string_view(std::get<Event::PinEntered>(machine.events.front()).pin), pin);
        machine.events.clear();

        EXPECT_EQ(watch.leaks(), 0);
        EXPECT_GE(watch.largestBlock(), SecureString::minimumCapacity); // the PIN's blocks were seen
    }
    resetConsole({});
}

// A line too long for a PIN (a paste gone wrong, a file fed to the prompt) is
// never held whole: the reader keeps a PIN's length of it and reads the rest
// through storage of its own size, which it wipes, as it wipes what it kept
// of a line with a zero byte. The PIN at the start of either line is in no
// released block.
TEST(PinMemoryTest, RefusedLinesAreNeitherHeldWholeNorLeftBehind)
{
    const std::string longLine = pin + std::string(4 << 20, 'x');
    RecordingMachine<> machine;
    machine.events.reserve(1);
    resetConsole(longLine + "\n" + pin + std::string(1, '\0') + "zz\n4711\n");
    {
        const FreedMemoryWatch watch(pin);
        {
            TestInteractor::EnumPinEnterInteraction<RecordingMachine<>> prompt(machine);
            prompt.startInteraction();
        }
        ASSERT_EQ(machine.fired(), std::vector<std::string>{"PinEntered(4711)"});
        machine.events.clear();

        EXPECT_EQ(watch.leaks(), 0);
        EXPECT_GT(watch.largestBlock(), SecureString::minimumCapacity); // the reader's storage was seen
        EXPECT_LT(watch.largestBlock(), longLine.size() / 16);
    }
    resetConsole({});
}

} // namespace
