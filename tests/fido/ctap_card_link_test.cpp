// CTAP over ISO 7816 against a scripted card: selection, chaining, pieces of
// an answer, keep-alives, when the card is connected and held against other
// clients, and that nothing waits beyond the time libfido2 gives a receive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fido/ctap_card_link.h"
#include "scripted_card.h"

namespace {

// Command numbers as libfido2 hands them to send and receive. The 0x10 of ctapCbor is also the
// second byte of the APDUs that carry a CTAP message to the card, as in 80 10 00 00.
constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;
constexpr std::uint8_t ctapMsg = 0x03;
// 8 bytes of nonce, 4 of channel, 4 of version numbers and 1 of capabilities make the 17.
constexpr std::size_t initAnswerLength = 17;
// The size of libfido2's buffer for a CTAP answer.
constexpr std::size_t ctapAnswerCapacity = 2048;

// SELECT by name: 08 is the length of the applet identifier that follows, and the last 00 asks for
// an answer of any length up to 256 bytes.
const Bytes selectFidoApplet = bytesFromHex("00 A4 04 00 08 A0 00 00 06 47 2F 00 01 00");
// What the link must send after each 91 00 status, until another status comes.
const Bytes pollAuthenticator = bytesFromHex("80 11 00 00 00");
const Bytes nonce = bytesFromHex("01 23 45 67 89 AB CD EF");
const Bytes statusOk = bytesFromHex("90 00");
const Bytes getInfo = bytesFromHex("04");
// Command 06 (clientPin) with the CBOR map {1: 1, 2: 1}, which asks for the PIN retry counter.
const Bytes getPinRetries = bytesFromHex("06 A2 01 01 02 01");

class CtapCardLinkTest : public ::testing::Test {
protected:
    // Makes the link on first use, so a test can finish its script before anything touches the
    // card. The connector reads cardReachable and card when it is called, not when the link is
    // made, so both can still change between two exchanges.
    Fido::CtapCardLink& link()
    {
        if (link_ == nullptr)
            link_ = std::make_unique<Fido::CtapCardLink>([this](const Deadline& deadline) {
                // Recorded before the card is looked at, so an attempt that finds no card counts
                // too.
                connectDeadlines.push_back(deadline);
                return cardReachable ? std::make_unique<ScriptedCard>(card) : nullptr;
            });
        return *link_;
    }
    // The next use of link() starts with a new, unconnected link. Loops that replace the script
    // first and close afterwards let the old link's release fall into the new script's events, so
    // they can check only commands.
    void closeLink() { link_.reset(); }

    // Gives 0 when the link keeps the command and -1 when it refuses it; the card has no part in
    // either result.
    int send(std::uint8_t command, const Bytes& payload)
    {
        return link().send(command, payload.data(), payload.size());
    }

    // The answer as libfido2 receives it; empty when receive fails.
    std::optional<Bytes> receive(std::uint8_t command, std::size_t size, int ms = -1)
    {
        // The default of -1 for ms sets no limit from libfido2's side, which leaves the link's own
        // longest limit.
        Bytes buffer(size);
        const int length = link().receive(command, buffer.data(), buffer.size(), ms);
        if (length < 0)
            return std::nullopt;
        // Cut to the length reported, so that comparisons see exactly the bytes of the answer and
        // not the rest of the buffer.
        buffer.resize(static_cast<std::size_t>(length));
        return buffer;
    }

    // A refused send and a failed receive both give an empty result; tests that must tell them
    // apart call send and receive themselves.
    std::optional<Bytes> exchange(std::uint8_t command, const Bytes& payload)
    {
        if (send(command, payload) != 0)
            return std::nullopt;
        return receive(command, command == ctapInit ? initAnswerLength : ctapAnswerCapacity);
    }

    // The script and the record in one: replies are used up in order, while commands, events and
    // transmitDeadlines grow as the link works.
    CardScript card;
    bool cardReachable = true;
    std::vector<Deadline> connectDeadlines; // one per connection attempt

private:
    // Declared after card, so it is destroyed first: closing the link still writes its release
    // into card.
    std::unique_ptr<Fido::CtapCardLink> link_;
};

struct SelectionCase {
    const char* description;
    // One reply for each command the card gets, status word included.
    std::vector<Bytes> replies;
    unsigned char capabilities;
};

// A card has no INIT command, so the link builds that answer from what SELECT returns. In the
// capabilities 0x04 stands for CBOR messages and 0x08 for no U2F messages, so FIDO_2_0 gives 0x04
// + 0x08 = 0x0C and U2F_V2 only 0x04.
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
        // The nonce comes back first, then a channel of four zero bytes, the version bytes 02 00
        // 00 00 and the capabilities: 8 + 8 + 1 = 17 bytes.
        EXPECT_EQ(*answer, concat({nonce, bytesFromHex("00 00 00 00  02 00 00 00"), Bytes{test.capabilities}}));
        ASSERT_FALSE(card.commands.empty());
        // Only the first command is compared, because the case with 61 08 needs a GET RESPONSE
        // after it.
        EXPECT_EQ(card.commands.front(), selectFidoApplet);
    }
}

TEST_F(CtapCardLinkTest, ACardWithoutTheFidoAppletCannotBeOpened)
{
    // Version and status must both be right: the second refusal has a good status with an unknown
    // version, the third a known version with an error status.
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
        // The send succeeds even here, since it does not reach the card; the refusal shows only in
        // the receive.
        EXPECT_EQ(send(ctapInit, nonce), 0);
        EXPECT_EQ(receive(ctapInit, initAnswerLength), std::nullopt);
    }
}

// 500 bytes split into 240 + 240 + 20, with lengths F0, F0 and 14. The class byte is 90 while more
// pieces follow and 80 on the last one, which is how the card knows that the message is complete.
TEST_F(CtapCardLinkTest, LongMessagesGoInChainedPiecesOf240Bytes)
{
    const Bytes message = countingBytes(500);
    // The pieces before the last are answered by a bare 90 00; the answer to the message comes
    // with the last one, and its status word is not passed on.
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
    // 528 bytes in three pieces. 61 00 announces 256 bytes or more and is fetched with a length
    // byte of 00; 61 10 announces the last 16 and is fetched with 10.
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

    // Two keep-alives cause two polls. The reply to the second poll is itself in pieces, so 61 02
    // must lead to a GET RESPONSE for 2 bytes and not to another poll.
    const std::vector<Bytes> expected = {bytesFromHex("80 10 00 00 06 06 A2 01 01 02 01 00"), pollAuthenticator,
                                         pollAuthenticator, bytesFromHex("00 C0 00 00 02")};
    EXPECT_EQ(card.commands, expected);
}

TEST_F(CtapCardLinkTest, TheWaitForABusyAuthenticatorEndsWithLibfido2sTimeLimit)
{
    card.transmitTime = std::chrono::milliseconds(10);
    // Enough keep-alives for 10 seconds at 10 ms each, so the script cannot run out before the 100
    // ms do.
    card.replies.assign(1000, bytesFromHex("01 91 00"));

    ASSERT_EQ(send(ctapCbor, getPinRetries), 0);
    EXPECT_EQ(receive(ctapCbor, ctapAnswerCapacity, 100), std::nullopt);

    // About 10 polls fit in 100 ms; the point is that the wait stopped.
    EXPECT_GE(card.commands.size(), 2u);
    // The bounds are wide so that a slow machine does not fail the test: two commands prove that
    // at least one poll was sent, and fewer than 100 that the script was not played to its end.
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
        // With 1000 replies ready, a failed exchange means that the link gave up, not that the
        // card ran dry.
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
    // Each reply brings 256 bytes, so capacity / 256 of them fit, and the one after that is the
    // first that does not.
    EXPECT_LE(card.commands.size(), 1u + Fido::ApduResponse::capacity / 256);
}

// Every failure comes out of receive and none out of send, as the card is first used in the
// receive.
TEST_F(CtapCardLinkTest, FailuresOfAnExchange)
{
    struct FailureCase {
        const char* description;
        Bytes payload;
        std::vector<Bytes> replies;
        // Only the case of the larger answer changes this: 64 bytes of data against a buffer of
        // 63, so the answer must be refused and not cut short.
        std::size_t receiveSize = ctapAnswerCapacity;
    };
    const FailureCase cases[] = {
        {"the card is gone", getInfo, {}},
        {"a piece of a chain refused", countingBytes(300), {bytesFromHex("67 00")}},
        {"an error status", getInfo, {bytesFromHex("6F 00")}},
        {"an empty answer", getInfo, {statusOk}},
        {"an answer larger than libfido2's buffer", getInfo, {concat({countingBytes(64), statusOk})}, 63},
        {"the card goes while the answer is fetched", getInfo, {bytesFromHex("00 61 10")}},
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.description);
        card = CardScript{};
        card.replies.assign(test.replies.begin(), test.replies.end());
        closeLink();
        ASSERT_EQ(send(ctapCbor, test.payload), 0);
        EXPECT_EQ(receive(ctapCbor, test.receiveSize), std::nullopt);
    }

    // A receive without the command of the send before it carries nothing out.
    card = CardScript{};
    // A good answer is ready, so the failures below can come only from the order of the calls.
    card.replies = {bytesFromHex("00 A0 90 00")};
    closeLink();
    EXPECT_EQ(receive(ctapCbor, ctapAnswerCapacity), std::nullopt);
    ASSERT_EQ(send(ctapCbor, getInfo), 0);
    // A receive for another command fails and also drops the command kept, so the matching receive
    // after it finds nothing to carry out.
    EXPECT_EQ(receive(ctapInit, initAnswerLength), std::nullopt);
    EXPECT_EQ(receive(ctapCbor, ctapAnswerCapacity), std::nullopt);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(CtapCardLinkTest, U2fMessagesAreNotCarried)
{
    card.replies = {statusOk};
    // The refusal must come at the send, before a card is connected or held.
    EXPECT_EQ(send(ctapMsg, bytesFromHex("00 03 00 00")), -1);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(CtapCardLinkTest, TheCardIsReachedAtTheFirstReceiveAndHeldUntilTheDeviceCloses)
{
    card.replies = {concat({bytesOf("FIDO_2_0"), statusOk}), bytesFromHex("00 A0 90 00"),
                    bytesFromHex("00 A0 90 00")};

    // A send only keeps its command.
    ASSERT_EQ(send(ctapInit, nonce), 0);
    EXPECT_TRUE(connectDeadlines.empty());
    EXPECT_TRUE(card.events.empty());

    ASSERT_TRUE(receive(ctapInit, initAnswerLength, 500).has_value());
    ASSERT_EQ(connectDeadlines.size(), 1u);
    // The deadline given to the connector comes from this receive's 500 ms, so connecting is part
    // of the time limit and not added to it.
    EXPECT_LE(connectDeadlines[0].remaining(), std::chrono::milliseconds(500));
    ASSERT_TRUE(exchange(ctapCbor, getInfo).has_value());
    ASSERT_TRUE(exchange(ctapCbor, getPinRetries).has_value());
    // One hold before the first transmission covers all three commands: the selection, getInfo and
    // getPinRetries. Another client cannot get in between them.
    EXPECT_EQ(card.events, (std::vector<std::string>{"hold", "transmit", "transmit", "transmit"}));
    EXPECT_EQ(connectDeadlines.size(), 1u);

    closeLink();
    EXPECT_EQ(card.events.back(), "release");
    // The hold, three transmissions and one release.
    EXPECT_EQ(card.events.size(), 5u);
}

TEST_F(CtapCardLinkTest, AReceiveWithNoCommandKeptReachesNoCard)
{
    // Command 0 too: no command kept is not a command of number 0.
    for (const std::uint8_t command : {std::uint8_t{0x00}, ctapInit, ctapCbor}) {
        EXPECT_EQ(receive(command, ctapAnswerCapacity), std::nullopt);
        // A refused send must leave no command behind, or the receive after it would send
        // something to the card.
        EXPECT_EQ(send(ctapMsg, bytesFromHex("00 03 00 00")), -1);
        EXPECT_EQ(receive(command, ctapAnswerCapacity), std::nullopt);
    }
    EXPECT_TRUE(connectDeadlines.empty());
    EXPECT_TRUE(card.events.empty());
}

TEST_F(CtapCardLinkTest, NothingIsSentToACardThatCannotBeReachedOrHeld)
{
    cardReachable = false;
    // The selection would succeed if it were sent, so the empty results below come from the
    // connection and from the hold.
    card.replies = {concat({bytesOf("FIDO_2_0"), statusOk})};
    EXPECT_EQ(exchange(ctapInit, nonce), std::nullopt);
    // Each exchange tries again.
    cardReachable = true;
    card.refuseHold = true;
    EXPECT_EQ(exchange(ctapInit, nonce), std::nullopt);
    // One attempt found no card and one found a card that refused the hold. The failed first
    // attempt must not stop the second.
    EXPECT_EQ(connectDeadlines.size(), 2u);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(CtapCardLinkTest, ACardThatDoesNotAnswerHoldsAReceiveOnlyForItsTimeLimit)
{
    // Far longer than any limit in play, so the transmission can end only by its deadline.
    card.transmitTime = std::chrono::hours(1);
    card.replies = {bytesFromHex("00 A0 90 00")};

    ASSERT_EQ(send(ctapCbor, getPinRetries), 0);
    const auto start = Deadline::Clock::now();
    EXPECT_EQ(receive(ctapCbor, ctapAnswerCapacity, 200), std::nullopt);

    // The card was given until libfido2's 200 ms ran out (not the link's own
    // longest limit), and nothing more was sent.
    ASSERT_EQ(card.transmitDeadlines.size(), 1u);
    // One second leaves room above the 200 ms for a slow machine.
    EXPECT_LT(card.transmitDeadlines[0].end() - start, std::chrono::seconds(1));
    EXPECT_EQ(card.commands.size(), 1u);
}

} // namespace
