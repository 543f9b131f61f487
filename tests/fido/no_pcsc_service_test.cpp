// Without a PC/SC service the HID keys are still found. Runs under
// scripts/with-simulated-keys with no readers, so that no pcscd runs.
#include <vector>

#include <gtest/gtest.h>

#include "fido/device_list.h"
#include "fido/library_objects.h"
#include "fido/pcsc_readers.h"
#include "simulated_keys.h"

namespace {

class NoPcscServiceTest : public SimulatedKeysTest {};

TEST_F(NoPcscServiceTest, NoServiceMeansNoToken)
{
    const Fido::DeviceInfoList list = Fido::makeDeviceInfoList(15);
    std::size_t count = 0;
    Fido::appendPcscReaders(list.get(), 15, count);
    EXPECT_EQ(count, 0u);
}

TEST_F(NoPcscServiceTest, HidKeysAreStillListed)
{
    addKey(makerHidKey(0x1001));
    const std::vector<Fido::Device> devices = Fido::getDeviceList();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].info.serial, 0x1001u);
}

} // namespace
