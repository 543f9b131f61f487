// The PC/SC readers the FIDO layer lists itself, beside what libfido2 listed.
#include <cstddef>
#include <string>
#include <vector>

#include <fido.h>
#include <gtest/gtest.h>

#include "fido/library_objects.h"
#include "fido/pcsc_readers.h"
#include "fido/pcsc_transport.h"
#include "open_descriptors.h"
#include "simulated_keys.h"

namespace {

struct Entry {
    std::string path;
    std::string manufacturer;
    std::string product;

    bool operator==(const Entry& other) const
    {
        return path == other.path && manufacturer == other.manufacturer && product == other.product;
    }
};

std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << entry.path << " (" << entry.manufacturer << ", " << entry.product << ")";
}

class PcscReadersTest : public SimulatedKeysTest {
protected:
    // A list of `size` entries whose first `listed` entries stand for what
    // libfido2 listed itself.
    void makeList(std::size_t size, const std::vector<std::string>& listedPaths)
    {
        list = Fido::makeDeviceInfoList(size);
        listSize = size;
        count = 0;
        for (const std::string& path : listedPaths) {
            ASSERT_EQ(fido_dev_info_set(list.get(), count, path.c_str(), "libfido2", "listed by libfido2",
                                        &Fido::pcscIo, &Fido::pcscTransport),
                      FIDO_OK);
            ++count;
        }
    }

    std::vector<Entry> entries() const
    {
        std::vector<Entry> listed;
        for (std::size_t i = 0; i < count; ++i) {
            const fido_dev_info_t* const entry = fido_dev_info_ptr(list.get(), i);
            listed.push_back({fido_dev_info_path(entry), fido_dev_info_manufacturer_string(entry),
                              fido_dev_info_product_string(entry)});
        }
        return listed;
    }

    Fido::DeviceInfoList list;
    std::size_t listSize = 0;
    std::size_t count = 0;
};

TEST_F(PcscReadersTest, ReadersHoldingTheMakersTokensAreListedByPositionWithoutAskingAnyCard)
{
    const AddedKey foreignToken = addKey(makerToken(0, 0x5005, {{"atrName", nullptr}}));
    const AddedKey token = addKey(makerToken(2, 0x6006));
    const AddedKey u2fToken = addKey(makerToken(3, 0x7007, {{"fido2", false}}));
    makeList(15, {"/dev/hidraw0"});
    const std::size_t descriptorsBefore = countOpenDescriptors();

    Fido::appendPcscReaders(list.get(), listSize, count);

    // Reader 1 is empty, and the token in reader 0 is another maker's. The
    // ATRs tell them apart: whether a token speaks CTAP2 is for opening it to
    // find out.
    const std::vector<Entry> expected = {
        {"/dev/hidraw0", "libfido2", "listed by libfido2"},
        {"pcsc://slot2", "PC/SC", token.reader},
        {"pcsc://slot3", "PC/SC", u2fToken.reader},
    };
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
    for (const AddedKey& key : {foreignToken, token, u2fToken})
        EXPECT_EQ(statsOf(key).at("apdus"), 0) << key.reader;
}

TEST_F(PcscReadersTest, AReaderLibfido2ListedItselfIsListedAgainThroughTheProgramsOwnTransport)
{
    // The enumeration passes over libfido2's own entry: only a connection of
    // the program's own transport can tell which reader it reached.
    const AddedKey firstToken = addKey(makerToken(0, 0x5005));
    const AddedKey secondToken = addKey(makerToken(2, 0x6006));
    makeList(15, {"pcsc://slot2"});

    Fido::appendPcscReaders(list.get(), listSize, count);

    const std::vector<Entry> expected = {
        {"pcsc://slot2", "libfido2", "listed by libfido2"},
        {"pcsc://slot0", "PC/SC", firstToken.reader},
        {"pcsc://slot2", "PC/SC", secondToken.reader},
    };
    EXPECT_EQ(entries(), expected);
}

TEST_F(PcscReadersTest, OnlyThePlacesLeftInTheListAreFilled)
{
    const AddedKey firstToken = addKey(makerToken(0, 0x5005));
    addKey(makerToken(1, 0x6006));

    makeList(2, {"/dev/hidraw0"});
    Fido::appendPcscReaders(list.get(), listSize, count);
    EXPECT_EQ(entries(), (std::vector<Entry>{{"/dev/hidraw0", "libfido2", "listed by libfido2"},
                                             {"pcsc://slot0", "PC/SC", firstToken.reader}}));

    makeList(1, {"/dev/hidraw0"});
    Fido::appendPcscReaders(list.get(), listSize, count);
    EXPECT_EQ(count, 1u);
}

} // namespace
