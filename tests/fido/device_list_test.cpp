// Enumeration and identity of the maker's keys against simulated keys,
// through the real libfido2, over HID and PC/SC.
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "fido/device_list.h"
#include "fido/exception.h"
#include "open_descriptors.h"
#include "simulated_keys.h"

namespace {

class DeviceListTest : public SimulatedKeysTest {};

// What the list must report for one key. The path only names the key in a failure message.
struct ExpectedDevice {
    std::string path;
    std::uint64_t serial;
    std::string product;
    std::string manufacturer;
    std::uint64_t fwversion;
    std::string aaguid;
};

// Seven keys are plugged in and three must be listed. Each of the others fails one condition:
// another vendor, no FIDO2, or a token without the expected ATR name, and both transports have
// such keys.
TEST_F(DeviceListTest, OnlyTheMakersFido2KeysAreListedInLibfido2sOrder)
{
    const AddedKey keyA = addKey(makerHidKey(0x1001, {{"product", "PlovrinMFA"},
                                                      {"firmwareVersion", 7},
                                                      {"aaguid", "000102030405060708090a0b0c0d0e0f"}}));
    const AddedKey foreignKey =
        addKey(makerHidKey(0x2002, {{"vendorId", 0x1209}, {"manufacturer", "Other"}, {"product", "Other Key"}}));
    const AddedKey u2fKey = addKey(makerHidKey(0x3003, {{"fido2", false}}));
    const AddedKey keyB = addKey(makerHidKey(0x12D687, {{"product", "PlovrinMFA Nano"},
                                                        {"manufacturer", "Zelva a.s."},
                                                        {"firmwareVersion", 9},
                                                        {"aaguid", "f0e1d2c3b4a5968778695a4b3c2d1e0f"}}));
    const AddedKey foreignToken = addKey(makerToken(0, 0x5005, {{"atrName", nullptr}}));
    const AddedKey token = addKey(makerToken(2, 0x6006, {{"aaguid", "5a656c76612d706c6f7672696e2d3032"}}));
    const AddedKey u2fToken = addKey(makerToken(3, 0x7007, {{"fido2", false}}));
    // Taken after the keys are added, so the simulation's own descriptors are in both counts.
    const std::size_t descriptorsBefore = countOpenDescriptors();

    const std::vector<Fido::Device> devices = Fido::getDeviceList();

    // HID keys first, as libfido2 lists them, then the tokens; reader 1 is empty.
    const std::vector<ExpectedDevice> expected = {
        {keyA.path, 0x1001, "PlovrinMFA", "Zelva", 7, "000102030405060708090a0b0c0d0e0f"},
        {keyB.path, 0x12D687, "PlovrinMFA Nano", "Zelva a.s.", 9, "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
        {token.path, 0x6006, token.reader, "PC/SC", 7, "5a656c76612d706c6f7672696e2d3032"},
    };
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(devices[i].info.serial, expected[i].serial);
        EXPECT_EQ(devices[i].info.product, expected[i].product);
        EXPECT_EQ(devices[i].info.manufacturer, expected[i].manufacturer);
        EXPECT_EQ(devices[i].info.fwversion, expected[i].fwversion);
        EXPECT_EQ(devices[i].info.aaguid, expected[i].aaguid);
        EXPECT_NE(devices[i].handle, nullptr);
    }
    EXPECT_EQ(token.path, "pcsc://slot2");

    // The others were never asked for a serial number, and no key is left open.
    for (const AddedKey& other : {foreignKey, u2fKey, foreignToken, u2fToken})
        EXPECT_TRUE(statsOf(other).at("vendor").empty()) << other.path;
    // Exactly one request for each listed key: the serial number is read once during the
    // enumeration and kept in info.
    for (const AddedKey& listed : {keyA, keyB, token})
        EXPECT_EQ(statsOf(listed).at("vendor").value("getSerial", 0), 1) << listed.path;
    EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

TEST_F(DeviceListTest, NoKeyGivesAnEmptyList)
{
    // A foreign key is plugged in, so the list is empty because of the filter and not because
    // nothing was found. An empty list is a normal result, not an exception.
    addKey(makerHidKey(0x2002, {{"vendorId", 0x1209}}));
    EXPECT_TRUE(Fido::getDeviceList().empty());
}

struct SerialNumberCase {
    const char* description;
    json key;
    std::uint64_t serial;
};

// The length of the reply may vary from 0 to 8 bytes. 1234567 is 0x12D687 and needs three bytes,
// so in a reply of 8 the rest is padding that must not change the value; a reply without bytes
// reads as 0. The value starting with F1 has its top bit set, which a signed type on the way would
// spoil.
TEST_F(DeviceListTest, SerialNumbersOfZeroToEightBytes)
{
    const SerialNumberCase cases[] = {
        {"8 bytes over HID", makerHidKey(0x0102030405060708, {{"faults", {{"vendorReplyLength", 8}}}}),
         0x0102030405060708},
        {"3 bytes in 8 over HID", makerHidKey(1234567, {{"faults", {{"vendorReplyLength", 8}}}}), 1234567},
        {"no byte over HID", makerHidKey(1234567, {{"faults", {{"vendorReplyLength", 0}}}}), 0},
        {"8 bytes over PC/SC", makerToken(0, 0xF1F2F3F4F5F6F7F8, {{"faults", {{"vendorReplyLength", 8}}}}),
         0xF1F2F3F4F5F6F7F8},
    };
    for (const SerialNumberCase& test : cases) {
        SCOPED_TRACE(test.description);
        const AddedKey key = addKey(test.key);
        const std::vector<Fido::Device> devices = Fido::getDeviceList();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].info.serial, test.serial);
        // Each case expects exactly one device, so its key must go before the next is added.
        removeKey(key);
    }
}

struct UnreadableKeyCase {
    const char* description;
    json key;
    const char* message;
};

// A good key is present throughout, yet the result is an exception and not a shorter list. Callers
// therefore never get a list that silently lacks one of the maker's keys.
TEST_F(DeviceListTest, OneKeyWhoseSerialNumberCannotBeReadFailsTheWholeEnumeration)
{
    addKey(makerHidKey(0x1001));
    const UnreadableKeyCase cases[] = {
        {"error status over HID", makerHidKey(0x2002, {{"faults", {{"vendorStatusWord", 0x6A82}}}}),
         "interface error: 27266"},
        // PC/SC refuses an answer that is a status word alone.
        {"error status over PC/SC", makerToken(1, 0x2002, {{"faults", {{"vendorStatusWord", 0x6A82}}}}),
         "interface error: Transmit error"},
        {"9 bytes over HID", makerHidKey(0x2002, {{"faults", {{"vendorReplyLength", 9}}}}),
         "interface error: Response error"},
        {"9 bytes over PC/SC", makerToken(1, 0x2002, {{"faults", {{"vendorReplyLength", 9}}}}),
         "interface error: Response error"},
    };
    for (const UnreadableKeyCase& test : cases) {
        SCOPED_TRACE(test.description);
        const AddedKey key = addKey(test.key);
        const std::size_t descriptorsBefore = countOpenDescriptors();
        try {
            Fido::getDeviceList();
            // ADD_FAILURE lets the loop go on, so the key is still removed below.
            ADD_FAILURE() << "nothing thrown";
        } catch (const Fido::InterfaceException& error) {
            EXPECT_STREQ(error.what(), test.message);
        }
        // The exception must not leave a key open, neither the one that failed nor the good one.
        EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
        removeKey(key);
    }
}

TEST_F(DeviceListTest, CopiesShareTheHandleWhichGoesWithTheLastCopy)
{
    addKey(makerHidKey(0x1001));
    std::vector<Fido::Device> devices = Fido::getDeviceList();
    ASSERT_EQ(devices.size(), 1u);

    // Kept on the heap so that the test can end the copy's life at a chosen point.
    auto copy = std::make_unique<Fido::Device>(devices[0]);
    EXPECT_EQ(copy->handle, devices[0].handle);
    // A weak pointer watches the handle without being an owner, so it expires exactly when the
    // last Device lets go.
    const std::weak_ptr<fido_dev> handle = copy->handle;

    devices.clear();
    EXPECT_FALSE(handle.expired());
    // The copy still reaches the key through the handle it kept.
    EXPECT_EQ(copy->getStatus(), Fido::Device::Status::Ok);

    copy.reset();
    EXPECT_TRUE(handle.expired());
}

} // namespace
