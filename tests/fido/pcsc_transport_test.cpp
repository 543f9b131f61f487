// The CTAP link over a real PC/SC connection to a simulated token: when other
// clients of the card must wait.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fido/ctap_card_link.h"
#include "vendor/smart_card.h"
#include "simulated_keys.h"

namespace {

constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;

class PcscTransportTest : public SimulatedKeysTest {
protected:
    // One exchange as libfido2 makes it; true when it succeeded.
    static bool exchange(Fido::CtapCardLink& link, std::uint8_t command, const std::vector<unsigned char>& payload)
    {
        std::vector<unsigned char> answer(command == ctapInit ? 17 : 2048);
        return link.send(command, payload.data(), payload.size()) == 0 &&
               link.receive(command, answer.data(), answer.size(), -1) > 0;
    }

    // Another client of the token asks for its serial number, in a thread of
    // its own: it waits while the card is held, as long as the card layer lets it.
    static std::future<bool> askSerialNumberMeanwhile(const std::string& reader)
    {
        return std::async(std::launch::async, [reader] {
            try {
                const std::unique_ptr<SmartCard> card = SmartCard::connect(reader);
                const unsigned char getSerialNumber[] = {0x00, 0xCA, 0x01, 0x81, 0x08};
                unsigned char reply[258];
                return card->transmit(getSerialNumber, sizeof getSerialNumber, reply, sizeof reply).has_value();
            } catch (const PcscError&) {
                return false;
            }
        });
    }
};

TEST_F(PcscTransportTest, OtherClientsWaitOnceAPinCommandWasSentUntilTheDeviceCloses)
{
    const AddedKey token = addKey(makerToken(0, 0x6006));
    auto link = std::make_unique<Fido::CtapCardLink>(SmartCard::connect(token.reader));

    // Opening: the selection and getInfo leave the card free.
    ASSERT_TRUE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(exchange(*link, ctapCbor, {0x04}));
    std::future<bool> beforePinCommands = askSerialNumberMeanwhile(token.reader);
    ASSERT_EQ(beforePinCommands.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(beforePinCommands.get());

    // getPINRetries: from here on the card is held.
    ASSERT_TRUE(exchange(*link, ctapCbor, {0x06, 0xA2, 0x01, 0x01, 0x02, 0x01}));
    std::future<bool> afterPinCommand = askSerialNumberMeanwhile(token.reader);
    EXPECT_EQ(afterPinCommand.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    link.reset();
    ASSERT_EQ(afterPinCommand.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(afterPinCommand.get());
}

TEST_F(PcscTransportTest, AReaderAnotherClientKeepsIsGivenUpInsteadOfAwaited)
{
    const AddedKey token = addKey(makerToken(0, 0x6006));
    const std::unique_ptr<SmartCard> otherClient = SmartCard::connect(token.reader);
    auto link = std::make_unique<Fido::CtapCardLink>(SmartCard::connect(token.reader));
    ASSERT_TRUE(otherClient->hold());

    // Neither a new connection nor a transaction waits for the other client
    // to let go: both give up after the card layer's limit.
    try {
        SmartCard::connect(token.reader);
        ADD_FAILURE() << "connected to a reader held by another client";
    } catch (const PcscError& error) {
        EXPECT_STREQ(error.what(), "SCardConnect");
        EXPECT_EQ(error.result(), SCARD_E_TIMEOUT);
    }
    EXPECT_FALSE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
    // The link's connection was closed to end the wait, and stays closed.
    otherClient->release();
    EXPECT_FALSE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
}

} // namespace
