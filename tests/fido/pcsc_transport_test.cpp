// The CTAP link over a real PC/SC connection to a simulated token: when other
// clients of the card must wait, and that a reader another client keeps holds
// nobody beyond a deadline, nor leaves threads behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fido/ctap_card_link.h"
#include "vendor/smart_card.h"
#include "simulated_keys.h"

namespace {

constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;

// For the test's own PC/SC clients.
constexpr std::chrono::seconds waitLimit{10};

// The threads of this process now.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class PcscTransportTest : public SimulatedKeysTest {
protected:
    // A link to the token in `reader`, as libfido2's open makes it.
    static std::unique_ptr<Fido::CtapCardLink> linkTo(const std::string& reader)
    {
        return std::make_unique<Fido::CtapCardLink>(
            [reader](const Deadline& deadline) { return SmartCard::connect(reader, deadline); });
    }

    // One exchange as libfido2 makes it, with `ms` for the receive; true when
    // it succeeded.
    static bool exchange(Fido::CtapCardLink& link, std::uint8_t command, const std::vector<unsigned char>& payload,
                         int ms = 10000)
    {
        std::vector<unsigned char> answer(command == ctapInit ? 17 : 2048);
        return link.send(command, payload.data(), payload.size()) == 0 &&
               link.receive(command, answer.data(), answer.size(), ms) > 0;
    }

    // Another client of the token asks for its serial number, in a thread of
    // its own: it waits while the card is held, as long as the card layer lets it.
    static std::future<bool> askSerialNumberMeanwhile(const std::string& reader)
    {
        return std::async(std::launch::async, [reader] {
            try {
                const std::unique_ptr<SmartCard> card = SmartCard::connect(reader, Deadline(waitLimit));
                const unsigned char getSerialNumber[] = {0x00, 0xCA, 0x01, 0x81, 0x08};
                unsigned char reply[258];
                return card->transmit(getSerialNumber, sizeof getSerialNumber, reply, sizeof reply, Deadline(waitLimit))
                    .has_value();
            } catch (const PcscError&) {
                return false;
            }
        });
    }
};

TEST_F(PcscTransportTest, OtherClientsWaitFromTheFirstExchangeUntilTheDeviceCloses)
{
    const AddedKey token = addKey(makerToken(0, 0x6006));
    auto link = linkTo(token.reader);

    // Nothing is connected before the first exchange.
    std::future<bool> beforeOpening = askSerialNumberMeanwhile(token.reader);
    ASSERT_EQ(beforeOpening.wait_for(waitLimit), std::future_status::ready);
    EXPECT_TRUE(beforeOpening.get());

    ASSERT_TRUE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(exchange(*link, ctapCbor, {0x04}));
    std::future<bool> whileOpen = askSerialNumberMeanwhile(token.reader);
    EXPECT_EQ(whileOpen.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    link.reset();
    ASSERT_EQ(whileOpen.wait_for(waitLimit), std::future_status::ready);
    EXPECT_TRUE(whileOpen.get());
}

TEST_F(PcscTransportTest, AReaderAnotherClientKeepsIsGivenUpAtTheDeadline)
{
    const AddedKey token = addKey(makerToken(0, 0x6006));
    const std::unique_ptr<SmartCard> otherClient = SmartCard::connect(token.reader, Deadline(waitLimit));
    auto link = linkTo(token.reader);
    ASSERT_TRUE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
    link.reset();
    ASSERT_TRUE(otherClient->hold(Deadline(waitLimit)));

    // Neither a new connection nor a transaction waits for the other client
    // to let go beyond the caller's deadline.
    try {
        static_cast<void>(SmartCard::connect(token.reader, Deadline(std::chrono::milliseconds(300))));
        ADD_FAILURE() << "connected to a reader held by another client";
    } catch (const PcscError& error) {
        EXPECT_STREQ(error.what(), "SCardConnect");
        EXPECT_EQ(error.result(), SCARD_E_TIMEOUT);
    }
    link = linkTo(token.reader);
    EXPECT_FALSE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}, 300));

    // Once the other client lets go, the reader is ours again, after the
    // calls given up on have returned.
    otherClient->release();
    link = linkTo(token.reader);
    EXPECT_TRUE(exchange(*link, ctapInit, {1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PcscTransportTest, AttemptsOnAHeldReaderLeaveAtMostOneThreadWaiting)
{
    const AddedKey token = addKey(makerToken(0, 0x6006));
    const std::unique_ptr<SmartCard> otherClient = SmartCard::connect(token.reader, Deadline(waitLimit));
    ASSERT_TRUE(otherClient->hold(Deadline(waitLimit)));
    const std::size_t threadsBefore = threadCount();

    // As the key list does at every U.
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_THROW(SmartCard::connect(token.reader, Deadline(std::chrono::milliseconds(200))), PcscError);
    EXPECT_LE(threadCount(), threadsBefore + 1);

    // The one left waiting ends once the reader is free.
    otherClient->release();
    const Deadline settled(waitLimit);
    while (threadCount() > threadsBefore && !settled.hasPassed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threadCount(), threadsBefore);
}

} // namespace
