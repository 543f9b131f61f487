// libfido2's own Linux hidraw backend on the virtual bus, and which nodes the
// bus lists.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "device_lists.h"
#include "virtual_bus_test.h"

namespace {

using namespace std::chrono_literals;

using Fido2Test = VirtualBusTest;
using NodeListingTest = VirtualBusTest;

TEST_F(Fido2Test, ManifestListsNodeWithItsIdentity)
{
    const ScriptedHidKey& key = plug(0);

    const std::vector<Fido2Device> devices = listWithFido2();

    ASSERT_EQ(devices.size(), 1u);
    const Fido2Device& device = devices.front();
    EXPECT_EQ(device.path, key.nodePath());
    EXPECT_EQ(device.vendorId, testKey.vendorId);
    EXPECT_EQ(device.productId, testKey.productId);
    EXPECT_EQ(device.manufacturer, "Vhid Maker");
    EXPECT_EQ(device.product, "Vhid Key");
}

// libfido2 opens each node to read its report descriptor and closes it again.
TEST_F(Fido2Test, ManifestConnectsWithoutTraffic)
{
    const ScriptedHidKey& key = plug(0);

    listWithFido2();

    EXPECT_TRUE(key.waitForConnections(1, 2s));
    EXPECT_TRUE(key.receivedReports().empty());
}

TEST_F(NodeListingTest, NodesAreListedInAscendingIndexOrder)
{
    // Plugged out of order; 10 sorts before 2 as text.
    for (const unsigned index : {10u, 2u, 0u})
        plug(index);
    const std::vector<std::string> ascending{nodePath(0), nodePath(2), nodePath(10)};

    EXPECT_EQ(pathsOf(listWithFido2()), ascending);
    EXPECT_EQ(pathsOf(listWithHidapi()), ascending);
}

// A node needs both its socket and its info file; a socket nobody listens on
// fails to open, so libfido2 skips it.
TEST_F(NodeListingTest, IncompleteAndDeadNodesAreSkipped)
{
    plug(0);
    writeHidKeyIdentity(bus_.path(), 1, testKey); // info, no socket
    writeHidKeyIdentity(bus_.path(), 2, testKey); // info, socket without listener
    bindSocketWithoutListener(nodePath(2));
    bindSocketWithoutListener(nodePath(3)); // socket, no info

    EXPECT_EQ(pathsOf(listWithFido2()), std::vector<std::string>{nodePath(0)});
    EXPECT_EQ(pathsOf(listWithHidapi()), (std::vector<std::string>{nodePath(0), nodePath(2)}));
    for (const unsigned index : {1u, 2u, 3u}) {
        SCOPED_TRACE(nodePath(index));
        errno = 0;
        EXPECT_EQ(::open(nodePath(index).c_str(), O_RDWR), -1);
        EXPECT_EQ(errno, ENXIO);
    }
}

TEST_F(NodeListingTest, UnpluggedKeyIsNoLongerListed)
{
    ScriptedHidKey& key = plug(0);
    plug(1);

    key.unplug();

    EXPECT_EQ(pathsOf(listWithFido2()), std::vector<std::string>{nodePath(1)});
    EXPECT_EQ(pathsOf(listWithHidapi()), std::vector<std::string>{nodePath(1)});
}

} // namespace
