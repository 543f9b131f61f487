// The C++ control client against a running simulator (demo key set), with
// libfido2 on the virtual hidraw bus and libpcsclite as the witnesses of what
// the client did.
#include "simkeys_client.h"

#include <PCSC/winscard.h>
#include <fido.h>
#include <fido/credman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// fido_dev_info_free needs the number of entries the list was allocated with, so the deleter
// carries it. The call takes the pointer's address and here clears only the local copy.
struct DeviceInfoListDeleter {
    std::size_t size;
    void operator()(fido_dev_info_t* list) const { fido_dev_info_free(&list, size); }
};

// The hidraw paths libfido2 lists right now.
std::vector<std::string> listedPaths()
{
    // At most 16 devices are reported; a key beyond that would look unlisted.
    constexpr std::size_t capacity = 16;
    std::unique_ptr<fido_dev_info_t, DeviceInfoListDeleter> list(fido_dev_info_new(capacity),
                                                                 DeviceInfoListDeleter{capacity});
    std::size_t count = 0;
    // A failed listing is reported here and, with count still 0, gives an empty result.
    EXPECT_EQ(fido_dev_info_manifest(list.get(), capacity, &count), FIDO_OK);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i)
        paths.emplace_back(fido_dev_info_path(fido_dev_info_ptr(list.get(), i)));
    return paths;
}

// Lists the devices afresh on each call, so it can be asked before and after a change.
bool listed(const std::string& path)
{
    const std::vector<std::string> paths = listedPaths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Closes the device before freeing it, so that a test which leaves early through an assertion
// still lets go of the key.
struct DeviceDeleter {
    void operator()(fido_dev_t* device) const
    {
        fido_dev_close(device);
        fido_dev_free(&device);
    }
};
using Device = std::unique_ptr<fido_dev_t, DeviceDeleter>;

Device openDevice(const std::string& path)
{
    Device device(fido_dev_new());
    // ASSERT_EQ works only in functions that return void, hence EXPECT_EQ: on failure the caller
    // still gets the device, unopened.
    EXPECT_EQ(fido_dev_open(device.get(), path.c_str()), FIDO_OK);
    return device;
}

// The readers pcscd lists right now, as bytes.
std::vector<std::string> pcscReaders()
{
    // If the service cannot be reached or lists no readers, the result is empty; no error is
    // reported here.
    SCARDCONTEXT context = 0;
    std::vector<std::string> names;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return names;
    DWORD length = 0;
    // The first call, without a buffer, only asks for the length; the second fills a buffer of
    // that size.
    if (SCardListReaders(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS) {
        std::string buffer(length, '\0');
        if (SCardListReaders(context, nullptr, buffer.data(), &length) == SCARD_S_SUCCESS)
            for (std::size_t start = 0; start < length && buffer[start] != '\0';) {
                // The names lie one after another, each ended by a NUL, with one more NUL after
                // the last. For "A", NUL, "BC", NUL, NUL the starts are 0 and 2, and the NUL at 5
                // ends the loop.
                names.emplace_back(buffer.c_str() + start);
                start += names.back().size() + 1;
            }
    }
    SCardReleaseContext(context);
    return names;
}

// Takes the names out of a control reply in its order, as bytes, so that they compare directly
// with pcscReaders().
std::vector<std::string> replyReaders(const json& readers)
{
    std::vector<std::string> names;
    for (const json& reader : readers)
        names.push_back(simkeys::byteString(reader, "reader"));
    return names;
}

// The key that tests plug in for themselves. Its PIN must differ from the "000000" that the
// wrong-PIN test sends.
const json kAddedKey = {
    {"transport", "hid"}, {"vendorId", "maker"}, {"serial", 555}, {"pin", "246810"},
    {"credentials", json::array({{{"rpId", "example.net"}, {"userId", "01"}, {"credentialId", "0102030405"}}})},
};

// Each test gets a new fixture and so its own client, but all of them talk to a simulator that
// keeps its state. Tests therefore remove the keys and readers they add, or later ones would find
// them in the lists.
class SimkeysClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fido_init(0); }

    simkeys::ControlClient control;
};

TEST_F(SimkeysClientTest, ListsTheKeysOfTheKeyFile)
{
    const json keys = control.list();
    // Asserted, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0]["id"], 0);
    EXPECT_EQ(keys[0]["transport"], "hid");
    EXPECT_EQ(keys[1]["transport"], "pcsc");
    EXPECT_EQ(keys[1]["path"], "pcsc://slot0");
    EXPECT_TRUE(listed(keys[0]["node"].get<std::string>()));
}

TEST_F(SimkeysClientTest, AddedKeyIsListedUntilRemoved)
{
    const json added = control.add(kAddedKey);
    const std::string node = added["node"].get<std::string>();
    EXPECT_TRUE(listed(node));

    control.remove(added["id"].get<int>());
    EXPECT_FALSE(listed(node));
}

TEST_F(SimkeysClientTest, UnplugHidesTheKeyAndReplugBringsItBack)
{
    const int id = control.add(kAddedKey)["id"].get<int>();
    const std::string node = control.unplug(id)["node"].get<std::string>();
    EXPECT_FALSE(listed(node));
    // The key comes back at the same node, so the path taken from the unplug reply can be looked
    // up again.
    EXPECT_EQ(control.replug(id)["node"], node);
    EXPECT_TRUE(listed(node));
    control.remove(id);
}

TEST_F(SimkeysClientTest, StatsCountTheCommandsAKeyServed)
{
    const json added = control.add(kAddedKey);
    const int id = added["id"].get<int>();
    // Reset before the device is opened, so the counts cover only the session below.
    control.resetStats();

    Device device = openDevice(added["node"].get<std::string>());
    int retries = -1;
    ASSERT_EQ(fido_dev_get_retry_count(device.get(), &retries), FIDO_OK);

    const json stats = control.stats(id);
    EXPECT_EQ(retries, 8);
    // One retry query was made, so the count is exactly 1. Opening the device asks for getInfo,
    // where only a lower bound is checked. A command missing from the reply reads as 0.
    EXPECT_EQ(stats["ctap"].value("clientPin.getPINRetries", 0), 1);
    EXPECT_GE(stats["ctap"].value("getInfo", 0), 1);
    EXPECT_GT(stats["hidFramesIn"].get<int>(), 0);
    control.remove(id);
}

TEST_F(SimkeysClientTest, StateShowsAWrongPinAndFaultsSetThroughTheClient)
{
    const json added = control.add(kAddedKey);
    const int id = added["id"].get<int>();
    control.set(id, {{"faults", {{"vendorStatusWord", 27266}}}});
    {
        Device device = openDevice(added["node"].get<std::string>());
        fido_credman_metadata_t* metadata = fido_credman_metadata_new();
        // One wrong PIN takes the retries from 8 to 7, which the state must show below. The inner
        // scope closes the device before the state is asked for.
        EXPECT_EQ(fido_credman_get_dev_metadata(device.get(), metadata, "000000"), FIDO_ERR_PIN_INVALID);
        fido_credman_metadata_free(&metadata);
    }

    const json state = control.state();
    // Searched by id, as the added key's position in the list is not assumed. Both iterators come
    // from the same named JSON value, which has to outlive them.
    const auto key = std::find_if(state["keys"].begin(), state["keys"].end(),
                                  [id](const json& entry) { return entry["id"] == id; });
    ASSERT_NE(key, state["keys"].end());
    EXPECT_EQ((*key)["pinRetries"], 7);
    EXPECT_EQ((*key)["faults"]["vendorStatusWord"], 27266);
    control.remove(id);
}

// A name of any bytes, a reorder and a removal, as pcscd lists them after each.
TEST_F(SimkeysClientTest, ReadersAreAddedReorderedAndRemovedWithTheirNames)
{
    // Holds control characters and a byte that is not valid UTF-8, but no NUL, which would end the
    // name in the reader list.
    const std::string hostile = "Shop \x1b]0;x\x07\xc2\x9b\xff";
    const std::vector<std::string> demo = pcscReaders();
    ASSERT_EQ(demo.size(), 2u);

    json readers = control.addReader(hostile, 0);
    // One added entry shows up as two readers, with the suffixes 00 00 and 00 01. Inserted at
    // position 0, it moves the demo readers from 0 and 1 to 2 and 3.
    const std::vector<std::string> added = {hostile + " 00 00", hostile + " 00 01", demo[0], demo[1]};
    EXPECT_EQ(replyReaders(readers), added);
    EXPECT_EQ(pcscReaders(), added);
    EXPECT_EQ(readers[2]["key"], 1); // the demo token went along with its reader, to slot 2
    EXPECT_EQ(control.list()[1]["path"], "pcsc://slot2");

    const int hostileEntry = readers[0]["entry"].get<int>();
    const int demoEntry = readers[2]["entry"].get<int>();
    // Reordering takes entries, not single readers, so each pair moves as a whole: the demo pair
    // returns to 0 and 1, and its token to slot 0.
    readers = control.reorderReaders({demoEntry, hostileEntry});
    EXPECT_EQ(pcscReaders(), (std::vector<std::string>{demo[0], demo[1], hostile + " 00 00", hostile + " 00 01"}));
    EXPECT_EQ(control.list()[1]["path"], "pcsc://slot0");

    readers = control.holdReader(2);
    EXPECT_EQ(readers[2]["held"], true);
    readers = control.releaseReader(2);
    EXPECT_EQ(readers[2]["held"], false);

    control.removeReader(hostileEntry);
    EXPECT_EQ(pcscReaders(), demo);
}

TEST_F(SimkeysClientTest, ErrorRepliesThrow)
{
    EXPECT_THROW(control.unplug(999), simkeys::ControlError);
    EXPECT_THROW(control.request({{"op", "no-such-op"}}), simkeys::ControlError);
    // Key 0 exists, so it is the unknown fault name that has to be refused, not the id.
    EXPECT_THROW(control.set(0, {{"faults", {{"noSuchFault", true}}}}), simkeys::ControlError);
}

}  // namespace
