// CTAP over ISO 7816 against a scripted card: selection, chaining, pieces of
// an answer, keep-alives, and when the card is held against other clients.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fido/ctap_card_link.h"
#include "scripted_card.h"

namespace {

constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;
constexpr std::uint8_t ctapMsg = 0x03;
constexpr std::size_t initAnswerLength = 17;
// The size of libfido2's buffer for a CTAP answer.
constexpr std::size_t ctapAnswerCapacity = 2048;

const Bytes selectFidoApplet = bytesFromHex("00 A4 04 00 08 A0 00 00 06 47 2F 00 01 00");
const Bytes pollAuthenticator = bytesFromHex("80 11 00 00 00");
const Bytes nonce = bytesFromHex("01 23 45 67 89 AB CD EF");
const Bytes statusOk = bytesFromHex("90 00");
const Bytes getInfo = bytesFromHex("04");
const Bytes getPinRetries = bytesFromHex("06 A2 01 01 02 01");

class CtapCardLinkTest : public ::testing::Test {
protected:
    Fido::CtapCardLink& link()
    {
        if (link_ == nullptr)
            link_ = std::make_unique<Fido::CtapCardLink>(std::make_unique<ScriptedCard>(card));
        return *link_;
    }
    void closeLink() { link_.reset(); }

    int send(std::uint8_t command, const Bytes& payload)
    {
        return link().send(command, payload.data(), payload.size());
    }

    // The answer as libfido2 receives it; empty when receive fails.
    std::optional<Bytes> receive(std::uint8_t command, std::size_t size, int ms = -1)
    {
        Bytes buffer(size);
        const int length = link().receive(command, buffer.data(), buffer.size(), ms);
        if (length < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(length));
        return buffer;
    }

    std::optional<Bytes> exchange(std::uint8_t command, const Bytes& payload)
    {
        if (send(command, payload) != 0)
            return std::nullopt;
        return receive(command, command == ctapInit ? initAnswerLength : ctapAnswerCapacity);
    }

    CardScript card;

private:
    std::unique_ptr<Fido::CtapCardLink> link_;
};

struct SelectionCase {
    const char* description;
    std::vector<Bytes> replies;
    unsigned char capabilities;
};

TEST_F(CtapCardLinkTest, TheSelectionStandsForTheInitAnswer)
{
    const SelectionCase cases[] = {
        {"CTAP2 only: no U2F messages", {concat({bytesOf("FIDO_2_0"), statusOk})}, 0x0C},
        {"U2F, perhaps CTAP2 too", {concat({bytesOf("U2F_V2"), statusOk})}, 0x04},
        // A T=0 card leaves the answer for GET RESPONSE.
        {"answer in a second piece", {bytesFromHex("61 08"), concat({bytesOf("FIDO_2_0"), statusOk})}, 0x0C},
    };
    for (const SelectionCase& test : cases) {
        SCOPED_TRACE(test.description);
        card = CardScript{};
        card.replies.assign(test.replies.begin(), test.replies.end());
        closeLink();

        const std::optional<Bytes> answer = exchange(ctapInit, nonce);

        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, concat({nonce, bytesFromHex("00 00 00 00  02 00 00 00"), Bytes{test.capabilities}}));
        ASSERT_FALSE(card.commands.empty());
        EXPECT_EQ(card.commands.front(), selectFidoApplet);
    }
}

TEST_F(CtapCardLinkTest, ACardWithoutTheFidoAppletCannotBeOpened)
{
    const std::vector<Bytes> refusals = {
        bytesFromHex("6A 82"),
        concat({bytesOf("FIDO_2_1"), statusOk}),
        concat({bytesOf("FIDO_2_0"), bytesFromHex("6A 82")}),
        {}, // the transmission fails
    };
    for (const Bytes& refusal : refusals) {
        card = CardScript{};
        if (!refusal.empty())
            card.replies.push_back(refusal);
        closeLink();
        EXPECT_EQ(send(ctapInit, nonce), -1);
        EXPECT_EQ(receive(ctapInit, initAnswerLength), std::nullopt);
    }
}

TEST_F(CtapCardLinkTest, LongMessagesGoInChainedPiecesOf240Bytes)
{
    const Bytes message = countingBytes(500);
    card.replies = {statusOk, statusOk, bytesFromHex("00 A1 01 02 90 00")};

    EXPECT_EQ(exchange(ctapCbor, message), bytesFromHex("00 A1 01 02"));

    const std::vector<Bytes> expected = {
        concat({bytesFromHex("90 10 00 00 F0"), Bytes(message.begin(), message.begin() + 240), bytesFromHex("00")}),
        concat({bytesFromHex("90 10 00 00 F0"), Bytes(message.begin() + 240, message.begin() + 480),
                bytesFromHex("00")}),
        concat({bytesFromHex("80 10 00 00 14"), Bytes(message.begin() + 480, message.end()), bytesFromHex("00")}),
    };
    EXPECT_EQ(card.commands, expected);
}

TEST_F(CtapCardLinkTest, AnAnswerInPiecesIsFetchedWithGetResponse)
{
    const Bytes answer = countingBytes(256 + 256 + 16, 0x30);
    card.replies = {
        concat({Bytes(answer.begin(), answer.begin() + 256), bytesFromHex("61 00")}),
        concat({Bytes(answer.begin() + 256, answer.begin() + 512), bytesFromHex("61 10")}),
        concat({Bytes(answer.begin() + 512, answer.end()), statusOk}),
    };

    EXPECT_EQ(exchange(ctapCbor, getInfo), answer);

    ASSERT_EQ(card.commands.size(), 3u);
    EXPECT_EQ(card.commands[1], bytesFromHex("00 C0 00 00 00"));
    EXPECT_EQ(card.commands[2], bytesFromHex("00 C0 00 00 10"));
}

TEST_F(CtapCardLinkTest, ABusyAuthenticatorIsPolledUntilItAnswers)
{
    // Keep-alives carry the authenticator's progress, which is no part of the answer.
    card.replies = {bytesFromHex("01 91 00"), bytesFromHex("02 91 00"), bytesFromHex("00 A0 61 02"),
                    bytesFromHex("B1 B2 90 00")};

    EXPECT_EQ(exchange(ctapCbor, getPinRetries), bytesFromHex("00 A0 B1 B2"));

    const std::vector<Bytes> expected = {bytesFromHex("80 10 00 00 06 06 A2 01 01 02 01 00"), pollAuthenticator,
                                         pollAuthenticator, bytesFromHex("00 C0 00 00 02")};
    EXPECT_EQ(card.commands, expected);
}

TEST_F(CtapCardLinkTest, TheWaitForABusyAuthenticatorEndsWithLibfido2sTimeLimit)
{
    card.transmitTime = std::chrono::milliseconds(10);
    card.replies.assign(1000, bytesFromHex("01 91 00"));

    ASSERT_EQ(send(ctapCbor, getPinRetries), 0);
    EXPECT_EQ(receive(ctapCbor, ctapAnswerCapacity, 100), std::nullopt);

    // About 10 polls fit in 100 ms; the point is that the wait stopped.
    EXPECT_GE(card.commands.size(), 2u);
    EXPECT_LT(card.commands.size(), 100u);
}

TEST_F(CtapCardLinkTest, ACardThatKeepsAnnouncingDataItNeverSendsIsGivenUp)
{
    struct EndlessCase {
        const char* description;
        std::uint8_t command;
        Bytes payload;
        Bytes reply; // given to every command, for ever
    };
    const EndlessCase cases[] = {
        {"61 00 without data to a CTAP message", ctapCbor, getInfo, bytesFromHex("61 00")},
        {"61 10 without data to the selection", ctapInit, nonce, bytesFromHex("61 10")},
    };
    for (const EndlessCase& test : cases) {
        SCOPED_TRACE(test.description);
        card = CardScript{};
        card.replies.assign(1000, test.reply);
        closeLink();
        EXPECT_EQ(exchange(test.command, test.payload), std::nullopt);
        // The first GET RESPONSE that brought nothing ended it.
        EXPECT_LE(card.commands.size(), 2u);
    }

    // Data that keeps coming in 61xx pieces ends when it no longer fits.
    card = CardScript{};
    card.replies.assign(1000, concat({countingBytes(256), bytesFromHex("61 00")}));
    closeLink();
    EXPECT_EQ(exchange(ctapCbor, getInfo), std::nullopt);
    EXPECT_LE(card.commands.size(), 1u + Fido::ApduResponse::capacity / 256);
}

TEST_F(CtapCardLinkTest, FailuresOfAnExchange)
{
    struct FailureCase {
        const char* description;
        std::uint8_t command;
        Bytes payload;
        std::vector<Bytes> replies;
        bool sendFails;
        std::size_t receiveSize = ctapAnswerCapacity;
    };
    const FailureCase cases[] = {
        {"the card is gone", ctapCbor, getInfo, {}, true},
        {"a piece of a chain refused", ctapCbor, countingBytes(300), {bytesFromHex("67 00")}, true},
        {"an error status", ctapCbor, getInfo, {bytesFromHex("6F 00")}, false},
        {"an empty answer", ctapCbor, getInfo, {statusOk}, false},
        {"an answer larger than libfido2's buffer", ctapCbor, getInfo, {concat({countingBytes(64), statusOk})},
         false, 63},
        {"the card goes while the answer is fetched", ctapCbor, getInfo, {bytesFromHex("00 61 10")}, false},
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.description);
        card = CardScript{};
        card.replies.assign(test.replies.begin(), test.replies.end());
        closeLink();
        if (test.sendFails) {
            EXPECT_EQ(send(test.command, test.payload), -1);
        } else {
            ASSERT_EQ(send(test.command, test.payload), 0);
            EXPECT_EQ(receive(test.command, test.receiveSize), std::nullopt);
        }
    }
}

TEST_F(CtapCardLinkTest, U2fMessagesAreNotCarried)
{
    card.replies = {statusOk};
    EXPECT_EQ(send(ctapMsg, bytesFromHex("00 03 00 00")), -1);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(CtapCardLinkTest, OpeningAndReadingTheInformationLeaveTheCardFreeBetweenExchanges)
{
    card.replies = {concat({bytesOf("FIDO_2_0"), statusOk}), bytesFromHex("00 A0 90 00")};

    ASSERT_TRUE(exchange(ctapInit, nonce).has_value());
    ASSERT_TRUE(exchange(ctapCbor, getInfo).has_value());

    const std::vector<std::string> expected = {"hold", "transmit", "release", "hold", "transmit", "release"};
    EXPECT_EQ(card.events, expected);
}

TEST_F(CtapCardLinkTest, AnyOtherCommandKeepsTheCardHeldUntilTheDeviceCloses)
{
    card.replies = {bytesFromHex("00 A0 90 00"), bytesFromHex("00 A0 90 00"), bytesFromHex("00 A0 90 00")};

    ASSERT_TRUE(exchange(ctapCbor, getPinRetries).has_value());
    ASSERT_TRUE(exchange(ctapCbor, getInfo).has_value());
    ASSERT_TRUE(exchange(ctapCbor, getPinRetries).has_value());
    EXPECT_EQ(card.events, (std::vector<std::string>{"hold", "transmit", "transmit", "transmit"}));

    closeLink();
    EXPECT_EQ(card.events.back(), "release");
    EXPECT_EQ(card.events.size(), 5u);
}

TEST_F(CtapCardLinkTest, NothingIsSentWhileTheCardCannotBeHeld)
{
    card.refuseHold = true;
    card.replies = {concat({bytesOf("FIDO_2_0"), statusOk})};

    EXPECT_EQ(send(ctapInit, nonce), -1);
    EXPECT_TRUE(card.commands.empty());
}

} // namespace
