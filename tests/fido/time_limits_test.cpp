// No key, card or reader holds the FIDO layer without end: another maker's key
// is never opened, and a key that keeps the host waiting is given up after
// its call's time limit, as if it had gone.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

#include <gtest/gtest.h>

#include "common/credential.h"
#include "fido/device_list.h"
#include "fido/exception.h"
#include "fido/time_limits.h"
#include "simulated_keys.h"
#include "vendor/smart_card.h"

namespace {

class TimeLimitsTest : public SimulatedKeysTest {
protected:
    // The serial numbers of the keys listed now.
    static std::vector<std::uint64_t> listedSerials()
    {
        std::vector<std::uint64_t> serials;
        for (const Fido::Device& device : Fido::getDeviceList())
            serials.push_back(device.info.serial);
        return serials;
    }
};

using Serials = std::vector<std::uint64_t>;

// For the test's own PC/SC client.
constexpr std::chrono::seconds waitLimit{10};

TEST_F(TimeLimitsTest, AnotherMakersKeyIsNeverOpened)
{
    // libfido2 waits without a limit for an INIT answer that never comes.
    const AddedKey silentKey = addKey(makerHidKey(0x2002, {{"vendorId", 0x1209}, {"faults", {{"noInitReply", true}}}}));
    addKey(makerHidKey(0x1001));

    EXPECT_EQ(listedSerials(), Serials{0x1001});
    EXPECT_TRUE(statsOf(silentKey).at("ctaphid").empty());
}

TEST_F(TimeLimitsTest, KeysThatNeverFinishAnsweringAreLeftOutOfTheList)
{
    addKey(makerHidKey(0x1001));
    addKey(makerHidKey(0x2002, {{"faults", {{"endlessKeepAlive", "getInfo"}}}}));
    addKey(makerToken(0, 0x3003, {{"faults", {{"endlessKeepAlive", "getInfo"}}}}));
    addKey(makerToken(2, 0x4004, {{"faults", {{"endlessMoreData", "getInfo"}}}}));
    addKey(makerToken(3, 0x5005));

    EXPECT_EQ(listedSerials(), (Serials{0x1001, 0x5005}));
}

TEST_F(TimeLimitsTest, KeysThatNeverFinishAnsweringCostTheListOneKeysLimitNotOneEach)
{
    for (std::uint64_t serial = 0x2001; serial <= 0x2006; ++serial)
        addKey(makerHidKey(serial, {{"faults", {{"endlessKeepAlive", "getInfo"}}}}));
    addKey(makerHidKey(0x1001));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listedSerials(), Serials{0x1001});
    // One after the other they took six times the limit of one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * Fido::keyListingLimit);
}

// Another program's exclusive connection to a reader, as GnuPG's scdaemon
// keeps one.
class ExclusiveConnection {
public:
    explicit ExclusiveConnection(const std::string& reader)
    {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
            throw std::runtime_error("SCardEstablishContext");
        DWORD protocol = 0;
        if (SCardConnect(context_, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &card_, &protocol) != SCARD_S_SUCCESS) {
            SCardReleaseContext(context_);
            throw std::runtime_error("SCardConnect");
        }
    }
    ~ExclusiveConnection()
    {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(context_);
    }
    ExclusiveConnection(const ExclusiveConnection&) = delete;
    ExclusiveConnection& operator=(const ExclusiveConnection&) = delete;

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

TEST_F(TimeLimitsTest, AReaderAnotherProgramHoldsExclusivelyIsWaitedForUntilTheKeysLimit)
{
    addKey(makerHidKey(0x1001));
    const AddedKey token = addKey(makerToken(1, 0x2002));

    // Let go after a moment: the token is listed.
    std::optional<ExclusiveConnection> otherProgram(std::in_place, token.reader);
    std::thread letGo([&otherProgram] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        otherProgram.reset();
    });
    EXPECT_EQ(listedSerials(), (Serials{0x1001, 0x2002}));
    letGo.join();

    // Kept for good: left out at its limit, the key beside it listed.
    const ExclusiveConnection scdaemon(token.reader);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listedSerials(), Serials{0x1001});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * Fido::keyListingLimit);
}

TEST_F(TimeLimitsTest, AReaderAnotherClientKeepsIsLeftOutUntilItIsFree)
{
    addKey(makerHidKey(0x1001));
    const AddedKey token = addKey(makerToken(1, 0x2002));
    const std::unique_ptr<SmartCard> otherClient = SmartCard::connect(token.reader, Deadline(waitLimit));
    ASSERT_TRUE(otherClient->hold(Deadline(waitLimit)));

    EXPECT_EQ(listedSerials(), Serials{0x1001});
    otherClient->release();
    EXPECT_EQ(listedSerials(), (Serials{0x1001, 0x2002}));
}

TEST_F(TimeLimitsTest, AKeyThatKeepsTheListingWaitingHasGone)
{
    const AddedKey key = addKey(makerHidKey(0x1001, {{"credentials", json::array({{{"rpId", "example.com"},
                                                                                  {"userId", "0a0b"},
                                                                                  {"credentialId", "0101"}}})}}));
    const std::vector<Fido::Device> devices = Fido::getDeviceList();
    ASSERT_EQ(devices.size(), 1u);
    Fido::Device device = devices.at(0);
    control.set(key.id, {{"faults", {{"endlessKeepAlive", "credMgmt"}}}});

    EXPECT_THROW(device.getCredentialList(testPin), Fido::DeviceGoneException);
    // A key whose PIN retry counter never comes has an unknown status.
    control.set(key.id, {{"faults", {{"endlessKeepAlive", "clientPin"}}}});
    EXPECT_EQ(device.getStatus(), Fido::Device::Status::UnknownError);
}

} // namespace
