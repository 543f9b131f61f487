// The status code of a key and its PIN state, over HID and PC/SC.
#include <vector>

#include <gtest/gtest.h>

#include "fido/device_list.h"
#include "simulated_keys.h"

namespace {

class DevicePinStateTest : public SimulatedKeysTest {
protected:
    // Gives the same key on either transport, so that one table of cases serves both. The
    // transport is compared as a string, since comparing the char pointers would compare
    // addresses.
    json keyOn(const char* transport, const json& changes)
    {
        return std::string(transport) == "hid" ? makerHidKey(0x1001, changes) : makerToken(0, 0x1001, changes);
    }
};

struct StatusCase {
    const char* description;
    json changes;
    Fido::Device::Status status;
    // The key is pulled out after it was listed, so the Device exists but its key no longer
    // answers.
    bool unplugged = false;
};

// The retry cases mark the boundary: 0 attempts left is PinBlocked, while 1 is still Ok. A key
// that does not answer gives UnknownError as a status and not an exception.
TEST_F(DevicePinStateTest, StatusCodes)
{
    const StatusCase cases[] = {
        {"ready", json::object(), Fido::Device::Status::Ok},
        {"no PIN", {{"pin", nullptr}}, Fido::Device::Status::PinNotSet},
        {"no attempt left", {{"pinRetries", 0}}, Fido::Device::Status::PinBlocked},
        {"one attempt left", {{"pinRetries", 1}}, Fido::Device::Status::Ok},
        {"gone", json::object(), Fido::Device::Status::UnknownError, true},
        {"firmware 5", {{"firmwareVersion", 5}}, Fido::Device::Status::NotSupported},
    };
    for (const char* transport : {"hid", "pcsc"}) {
        for (const StatusCase& test : cases) {
            SCOPED_TRACE(std::string(transport) + ": " + test.description);
            const AddedKey key = addKey(keyOn(transport, test.changes));
            const std::vector<Fido::Device> devices = Fido::getDeviceList();
            ASSERT_EQ(devices.size(), 1u);
            // Must follow the enumeration, which would not list a key already gone.
            if (test.unplugged)
                control.unplug(key.id);
            // The enumeration has talked to the key too; without this reset its commands would be
            // counted with those of getStatus.
            control.resetStats();

            EXPECT_EQ(devices[0].getStatus(), test.status);

            if (!test.unplugged) {
                const json stats = statsOf(key);
                // The retry counter is asked for only when a PIN is set; nothing at
                // all reaches a key whose firmware is too old.
                const bool asksRetries = test.status != Fido::Device::Status::PinNotSet &&
                                         test.status != Fido::Device::Status::NotSupported;
                // PinBlocked is known only from the counter, so that case asks once as well.
                EXPECT_EQ(stats.at("ctap").value("clientPin.getPINRetries", 0), asksRetries ? 1 : 0);
                if (test.status == Fido::Device::Status::NotSupported) {
                    // Nothing sent at all means the firmware version read during the enumeration
                    // decides the status. All three counters are checked because a key on one
                    // transport would leave the other's counter at zero anyway.
                    EXPECT_EQ(stats.at("commands"), 0);
                    EXPECT_EQ(stats.at("apdus"), 0);
                    EXPECT_TRUE(stats.at("ctaphid").empty());
                }
            }
            removeKey(key);
        }
    }
}

} // namespace
