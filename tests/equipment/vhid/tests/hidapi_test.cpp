// hidapi (hidraw backend) on the virtual bus.

#include <hidapi/hidapi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "device_lists.h"
#include "virtual_bus_test.h"

namespace {

using HidapiTest = VirtualBusTest;

using HidHandle = std::unique_ptr<hid_device, decltype(&hid_close)>;

// unique_ptr does not call its deleter on null, so a failed open needs no special handling. The
// tests compare the handle with nullptr and take the reason from hid_error(nullptr), which reports
// on calls that have no device.
HidHandle openWithHidapi(const std::string& path)
{
    return HidHandle(hid_open_path(path.c_str()), &hid_close);
}

// The bytes run from 0xA0 to 0xDF (0xA0 + 63) without wrapping, so each differs from the others
// and a shifted, cut or reordered report cannot compare equal.
std::array<std::uint8_t, 64> sampleFrame()
{
    std::array<std::uint8_t, 64> frame{};
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(0xA0 + i);
    return frame;
}

TEST_F(HidapiTest, EnumerationListsNodeWithItsIdentity)
{
    const ScriptedHidKey& key = plug(0);

    const std::vector<HidapiDevice> devices = listWithHidapi();

    ASSERT_EQ(devices.size(), 1u);
    const HidapiDevice& device = devices.front();
    EXPECT_EQ(device.path, key.nodePath());
    EXPECT_EQ(device.vendorId, testKey.vendorId);
    EXPECT_EQ(device.productId, testKey.productId);
    EXPECT_EQ(device.manufacturer, L"Vhid Maker");
    EXPECT_EQ(device.product, L"Vhid Key");
    EXPECT_EQ(device.serial, L"SERIAL-7");
    EXPECT_EQ(device.usagePage, 0xF1D0);
    EXPECT_EQ(device.usage, 1);
    EXPECT_EQ(device.interfaceNumber, 0);
}

// hidapi reads <syspath>/device/uevent itself when it filters by id.
TEST_F(HidapiTest, EnumerationFiltersByVendorAndProduct)
{
    plug(0);
    const std::uint16_t vendor = testKey.vendorId;
    const std::uint16_t product = testKey.productId;
    // A zero id matches anything: {vendor, 0} and {0, product} both list the key. An id that is
    // one off, such as vendor 0x120A for the key's 0x1209, must leave the list empty.
    const struct {
        std::uint16_t vendorId;
        std::uint16_t productId;
        std::size_t listed;
    } cases[] = {
        {vendor, 0, 1},
        {vendor, product, 1},
        {0, product, 1},
        {static_cast<std::uint16_t>(vendor + 1), 0, 0},
        {vendor, static_cast<std::uint16_t>(product + 1), 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendorId << ":" << c.productId);
        EXPECT_EQ(listWithHidapi(c.vendorId, c.productId).size(), c.listed);
    }
}

TEST_F(HidapiTest, OpenNodeExchangesReports)
{
    const ScriptedHidKey& key = plug(0);
    const HidHandle device = openWithHidapi(key.nodePath());
    ASSERT_NE(device, nullptr) << hid_error(nullptr);
    const std::array<std::uint8_t, 64> frame = sampleFrame();
    // An output report starts with its report number, here 0, so 1 + 64 = 65 bytes are written,
    // and hid_write counts that byte too. Input reports of a device without numbered reports come
    // without it, hence 64 on the way back.
    Bytes output{0x00};
    output.insert(output.end(), frame.begin(), frame.end());

    ASSERT_EQ(hid_write(device.get(), output.data(), output.size()), 65);
    std::array<std::uint8_t, 64> input{};
    ASSERT_EQ(hid_read_timeout(device.get(), input.data(), input.size(), 2000), 64);

    EXPECT_EQ(input, frame);
    // The key sees the report with the leading zero still in front.
    EXPECT_EQ(key.receivedReports(), std::vector<Bytes>{output});
    // A timeout of 0 only looks: the result 0 means that nothing is waiting, where an error would
    // give -1.
    EXPECT_EQ(hid_read_timeout(device.get(), input.data(), input.size(), 0), 0)
        << "an input report that the key never sent";
}

// hidapi finds these through fstat's device number and udev.
TEST_F(HidapiTest, OpenNodeReportsItsStrings)
{
    const ScriptedHidKey& key = plug(0);
    const HidHandle device = openWithHidapi(key.nodePath());
    ASSERT_NE(device, nullptr) << hid_error(nullptr);
    // One buffer serves all three calls. Its size is counted in wide characters, not bytes.
    std::array<wchar_t, 128> text{};

    ASSERT_EQ(hid_get_manufacturer_string(device.get(), text.data(), text.size()), 0);
    EXPECT_EQ(std::wstring(text.data()), L"Vhid Maker");
    ASSERT_EQ(hid_get_product_string(device.get(), text.data(), text.size()), 0);
    EXPECT_EQ(std::wstring(text.data()), L"Vhid Key");
    ASSERT_EQ(hid_get_serial_number_string(device.get(), text.data(), text.size()), 0);
    EXPECT_EQ(std::wstring(text.data()), L"SERIAL-7");
}

TEST_F(HidapiTest, UnpluggedKeyFailsWriteAndRead)
{
    ScriptedHidKey& key = plug(0);
    const HidHandle device = openWithHidapi(key.nodePath());
    ASSERT_NE(device, nullptr) << hid_error(nullptr);

    // The key goes after the open, so the handle itself stays valid and the failure has to come
    // out of the write and the reads.
    key.unplug();

    Bytes output(65, 0x00);
    EXPECT_EQ(hid_write(device.get(), output.data(), output.size()), -1);
    std::array<std::uint8_t, 64> input{};
    EXPECT_EQ(hid_read_timeout(device.get(), input.data(), input.size(), 1000), -1);
    // A timeout of -1 waits without limit. The hangup has to end this read, or the test would
    // never return.
    EXPECT_EQ(hid_read_timeout(device.get(), input.data(), input.size(), -1), -1);
}

TEST(HidapiOpen, MissingNodeFails)
{
    // A bus directory into which no key was plugged: the path is well formed, but there is no node
    // behind it.
    const BusDirectory bus;
    EXPECT_EQ(hid_open_path(hidNodePath(bus.path(), 0).c_str()), nullptr);
}

} // namespace
