// Arbitrary sequences of libfido2's transport calls on one CTAP link to a card
// whose every answer comes from the input: response APDUs of any length and
// status word, failed transmissions, a refused connection, refused holds, and
// answers the card then repeats for ever. Each call is checked against the
// rules of CTAP over ISO/IEC 7816-4, followed here transmission by
// transmission: what it returns, the answer handed to libfido2, the form of
// every command APDU, that a send only keeps its command and the receive that
// follows carries it out, when the card is connected and held, and that no
// call goes on transmitting for ever.
//
// Every loop must end by a bound the card checks as it answers: a call
// transmits at most one command for each byte of its message, plus what fills
// the link's answer capacity one byte a GET RESPONSE, plus two. Polls that a
// keep-alive answers are bounded by time instead: none may come a second after
// the call's limit, and without a limit (libfido2's -1, which the link holds
// to its longest, 30 s) a card stuck on keep-alives is pulled after a few.
//
// Input, taken from the front as the calls are made (at most maxCalls):
// - a call: an operation byte, modulo 7,
//     0  send INIT, the next 8 bytes as its nonce
//     1  send CBOR authenticatorGetInfo
//     2  send: a command byte, a length byte, that many payload bytes
//     3  send CBOR: a CTAP command byte, a 2-byte length (1 + modulo 4800),
//        the rest of the payload counting bytes
//     4  receive INIT: a size byte (17 below 0x80, else its low 6 bits)
//     5  receive CBOR: a 2-byte size (modulo capacity + 256)
//     6  receive: a command byte, a size byte
//   and for a receive a time byte: ms is -1, 0, 1 or INT_MIN (modulo 4);
// - when the link first connects: a byte, odd refuses the connection;
// - whenever the link holds the card: a byte, odd refuses the hold;
// - whenever the link transmits, the card's reply: a kind byte, then the
//   bytes its bits ask for. Bits 0-2, the status word: 0 none, the
//   transmission fails; 1 and 7 90 00; 2 61 and a byte; 3 91 00; 4 6F and a
//   byte; 5 two bytes; 6 a reply too short for a status word (bit 3: of one
//   byte, else empty). Bits 3-4, the data before it: none; a length byte and
//   that many bytes; a length byte n and n + 1 counting bytes; a length byte
//   n and 256 + n counting bytes (only n = 0 fits a short response; the card
//   fails the others as PC/SC does). Bit 7: the card gives this reply to
//   every later command.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fido/ctap_card_link.h"
#include "fido/time_limits.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "scripted_card.h"
#include "vendor/smart_card.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t ctapInit = 0x06;
constexpr std::uint8_t ctapCbor = 0x10;
constexpr std::string_view getInfo{"\x04", 1};
constexpr std::size_t nonceLength = 8;
constexpr std::size_t initAnswerLength = 17;
constexpr std::size_t protocolVersionOffset = 12;
constexpr std::size_t capabilitiesOffset = 16;

constexpr std::string_view selectFidoApplet{"\x00\xA4\x04\x00\x08\xA0\x00\x00\x06\x47\x2F\x00\x01\x00", 14};
constexpr std::string_view pollAuthenticator{"\x80\x11\x00\x00\x00", 5};
constexpr unsigned char claCtap = 0x80;
constexpr unsigned char claCtapChaining = 0x90;
constexpr unsigned char insNfcctapMsg = 0x10;
constexpr std::size_t maxPieceLength = 240;

constexpr std::uint16_t statusOk = 0x9000;
constexpr std::uint16_t statusKeepAlive = 0x9100;
constexpr unsigned sw1MoreData = 0x61;
// Data and status word of the longest short response.
constexpr std::size_t shortResponseLength = 256 + 2;
constexpr std::size_t answerCapacity = Fido::ApduResponse::capacity;

// How long the link waits for the rest of the selection's answer, and for a
// CTAP answer when libfido2 gives it no limit.
constexpr milliseconds selectionLimit{1000};
constexpr milliseconds noLimit = Fido::credentialListingLimit;
// A call overruns its time limit by at most one transmission's time; a second
// more means it does not stop.
constexpr milliseconds overrunAllowance{1000};
// Without a time limit the link polls a card stuck on keep-alives for its
// longest limit, which is no fuzz run: the card is pulled after this many.
constexpr std::size_t keepAlivesWithoutLimit = 16;
// Enough for every order of calls; it keeps a run short when the card is
// stuck on answers in 1-byte pieces.
constexpr std::size_t maxCalls = 32;

std::uint16_t statusOf(const std::string& reply)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(reply[reply.size() - 2]) << 8 |
                                      static_cast<unsigned char>(reply.back()));
}

// Bytes that count up from `first`, so that pieces out of place show.
std::string countingBytes(std::size_t count, unsigned char first)
{
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(first++);
    return bytes;
}

bool isKeepAlive(const std::optional<std::string>& reply)
{
    return reply && reply->size() >= 2 && statusOf(*reply) == statusKeepAlive;
}

struct Transmission {
    std::string command;
    std::optional<std::string> reply; // nothing: the transmission failed
};

// What the card saw during one call of the link.
struct CallRecord {
    std::string events; // C connecting, H held, h hold refused, T transmitted, R released
    std::vector<Transmission> transmissions;
};

// The card's side of a run, behind the scripted card the link owns. It
// answers from the input and checks at once what cannot wait for the end of a
// call: that the card is held while it is used and released only when held,
// and that the call comes to an end.
class CardSession final : public CardBehaviour {
public:
    explicit CardSession(FuzzInput& input) noexcept
        : input_(input)
    {
    }

    // Starts the record of a call that may transmit at most `bound` commands
    // besides polls answered with a keep-alive, which `timeLimit` bounds (or,
    // without one, the card).
    void beginCall(std::size_t bound, std::optional<milliseconds> timeLimit)
    {
        call_ = CallRecord{};
        bound_ = bound;
        timeLimit_ = timeLimit;
        start_ = Clock::now();
        keepAlivePolls_ = 0;
    }

    const CallRecord& call() const noexcept { return call_; }
    bool isConnected() const noexcept { return connected_; }
    bool isHeld() const noexcept { return held_; }

    std::optional<Bytes> answer(const Bytes& command, std::size_t replyCapacity, const Deadline&) override
    {
        FUZZ_EXPECT(held_);
        FUZZ_EXPECT(replyCapacity >= shortResponseLength);
        call_.events += 'T';
        std::string sent(command.begin(), command.end());
        std::optional<std::string> answer = takeReply();
        if (sent == pollAuthenticator && isKeepAlive(answer)) {
            ++keepAlivePolls_;
            if (timeLimit_)
                FUZZ_EXPECT(Clock::now() - start_ <= *timeLimit_ + overrunAllowance);
            else if (isStuck_ && keepAlivePolls_ > keepAlivesWithoutLimit)
                answer.reset(); // pulled
        } else {
            FUZZ_EXPECT(call_.transmissions.size() + 1 - keepAlivePolls_ <= bound_);
        }
        if (answer && answer->size() > replyCapacity)
            answer.reset();
        call_.transmissions.push_back(Transmission{std::move(sent), answer});
        if (!answer)
            return std::nullopt;
        return Bytes(answer->begin(), answer->end());
    }

    bool connect()
    {
        FUZZ_EXPECT(!connected_); // the link connects once
        call_.events += 'C';
        connected_ = (input_.takeByte() & 1) == 0;
        return connected_;
    }

    bool hold() override
    {
        FUZZ_EXPECT(connected_);
        FUZZ_EXPECT(!held_); // the link never holds what it holds already
        held_ = (input_.takeByte() & 1) == 0;
        call_.events += held_ ? 'H' : 'h';
        return held_;
    }

    void release() override
    {
        FUZZ_EXPECT(held_);
        call_.events += 'R';
        held_ = false;
    }

private:
    std::optional<std::string> takeReply()
    {
        if (isStuck_)
            return stuckReply_;
        const unsigned char kind = input_.takeByte();
        std::optional<std::string> reply = replyOfKind(kind);
        if (kind & 0x80) {
            isStuck_ = true;
            stuckReply_ = reply;
        }
        return reply;
    }

    std::optional<std::string> replyOfKind(unsigned char kind)
    {
        std::string statusWord;
        switch (kind & 0x07) {
        case 0:
            return std::nullopt;
        case 2:
            statusWord = {static_cast<char>(sw1MoreData), static_cast<char>(input_.takeByte())};
            break;
        case 3:
            statusWord = {'\x91', '\x00'};
            break;
        case 4:
            statusWord = {'\x6F', static_cast<char>(input_.takeByte())};
            break;
        case 5:
            statusWord = input_.takeBytes(2);
            break;
        case 6:
            return takeCountingBytes((kind >> 3) & 1);
        default:
            statusWord = {'\x90', '\x00'};
        }
        std::string data;
        switch ((kind >> 3) & 0x03) {
        case 1:
            data = input_.takeBytes(input_.takeByte());
            break;
        case 2:
            data = takeCountingBytes(1 + std::size_t{input_.takeByte()});
            break;
        case 3:
            data = takeCountingBytes(256 + std::size_t{input_.takeByte()});
            break;
        }
        return data + statusWord;
    }

    // Each reply's counting bytes go on from the last reply's.
    std::string takeCountingBytes(std::size_t count)
    {
        std::string bytes = countingBytes(count, nextCountingByte_);
        nextCountingByte_ = static_cast<unsigned char>(nextCountingByte_ + count);
        return bytes;
    }

    FuzzInput& input_;
    bool connected_ = false;
    bool held_ = false;
    bool isStuck_ = false;
    std::optional<std::string> stuckReply_;
    unsigned char nextCountingByte_ = 0;

    CallRecord call_;
    std::size_t bound_ = 0;
    std::optional<milliseconds> timeLimit_;
    Clock::time_point start_;
    std::size_t keepAlivePolls_ = 0;
};

// The model: the rules of the exchange, applied to the transmissions a call
// made, in order.

// An answer as the rules gather it from the card's replies.
struct Gathered {
    std::string data;
    std::uint16_t status = 0;
};

// Adds a reply's data; a keep-alive's is the authenticator's progress and
// dropped. False when the transmission failed, the reply has no status word,
// or the answer would outgrow the link's capacity.
bool gather(Gathered& answer, const std::optional<std::string>& reply)
{
    if (!reply || reply->size() < 2)
        return false;
    answer.status = statusOf(*reply);
    if (answer.status == statusKeepAlive)
        return true;
    const std::size_t dataLength = reply->size() - 2;
    if (answer.data.size() + dataLength > answerCapacity)
        return false;
    answer.data.append(*reply, 0, dataLength);
    return true;
}

// The transmissions of one call, for the model to walk in order.
class Transcript {
public:
    Transcript(const std::vector<Transmission>& transmissions, Clock::duration elapsed) noexcept
        : transmissions_(transmissions)
        , elapsed_(elapsed)
    {
    }

    bool isOver() const noexcept { return next_ == transmissions_.size(); }

    const Transmission& takeNext()
    {
        FUZZ_EXPECT(!isOver()); // the link stopped where the rules go on
        return transmissions_[next_++];
    }

    // The reply to the next transmission, which must be `command`.
    const std::optional<std::string>& takeReplyTo(std::string_view command)
    {
        const Transmission& transmission = takeNext();
        FUZZ_EXPECT(transmission.command == command);
        return transmission.reply;
    }

    // The link stopped waiting for the rest of an answer: only its time
    // limit lets it.
    void expectTimeRanOut(milliseconds limit) const { FUZZ_EXPECT(elapsed_ >= limit); }

private:
    const std::vector<Transmission>& transmissions_;
    std::size_t next_ = 0;
    Clock::duration elapsed_;
};

// Fetches with GET RESPONSE (Le = SW2) while the card announces more: false
// when a transmission fails, the answer outgrows the capacity, a GET RESPONSE
// brings nothing but another announcement (the card would keep that up), or
// the time runs out.
bool expectRemainingData(Transcript& transcript, Gathered& answer, milliseconds limit)
{
    while (answer.status >> 8 == sw1MoreData) {
        if (transcript.isOver()) {
            transcript.expectTimeRanOut(limit);
            return false;
        }
        const std::string getResponse{'\x00', '\xC0', '\x00', '\x00', static_cast<char>(answer.status & 0xFF)};
        const std::size_t sizeBefore = answer.data.size();
        if (!gather(answer, transcript.takeReplyTo(getResponse)))
            return false;
        if (answer.data.size() == sizeBefore && answer.status >> 8 == sw1MoreData)
            return false;
    }
    return true;
}

// The applet's version name, or nothing when the card has no FIDO applet.
// The rest of the answer is fetched for a second at most, and never beyond
// the call's `limit`.
std::optional<std::string> expectSelection(Transcript& transcript, milliseconds limit)
{
    Gathered answer;
    if (!gather(answer, transcript.takeReplyTo(selectFidoApplet)) ||
        !expectRemainingData(transcript, answer, std::min(limit, selectionLimit)) || answer.status != statusOk)
        return std::nullopt;
    if (answer.data != "FIDO_2_0" && answer.data != "U2F_V2")
        return std::nullopt;
    return answer.data;
}

// The reply to the last piece of `message`, sent as NFCCTAP_MSG in chained
// short APDUs; nothing when a piece fails.
std::optional<Gathered> expectCtapMessage(Transcript& transcript, std::string_view message)
{
    if (message.empty())
        return std::nullopt;
    for (std::size_t offset = 0;;) {
        const Transmission& piece = transcript.takeNext();
        // CLA INS P1 P2 Lc, 1 to 240 bytes of the message, Le 00.
        const std::string& apdu = piece.command;
        FUZZ_EXPECT(apdu.size() >= 7 && apdu.size() <= 6 + maxPieceLength);
        const std::size_t pieceLength = apdu.size() - 6;
        FUZZ_EXPECT(static_cast<unsigned char>(apdu[1]) == insNfcctapMsg && apdu[2] == 0 && apdu[3] == 0);
        FUZZ_EXPECT(static_cast<unsigned char>(apdu[4]) == pieceLength && apdu.back() == 0);
        FUZZ_EXPECT(std::string_view(apdu).substr(5, pieceLength) == message.substr(offset, pieceLength));
        offset += pieceLength;
        const bool isLast = offset == message.size();
        FUZZ_EXPECT(static_cast<unsigned char>(apdu[0]) == (isLast ? claCtap : claCtapChaining));
        if (isLast) {
            Gathered answer;
            if (!gather(answer, piece.reply))
                return std::nullopt;
            return answer;
        }
        // The card acknowledges each piece before the last.
        if (!piece.reply || piece.reply->size() < 2 || statusOf(*piece.reply) != statusOk)
            return std::nullopt;
    }
}

// The CTAP answer libfido2 receives: the data gathered through keep-alives
// (polled with NFCCTAP_GETRESPONSE) and GET RESPONSE, ended by 9000.
std::optional<std::string> expectCtapAnswer(Transcript& transcript, Gathered answer, milliseconds limit)
{
    while (answer.status == statusKeepAlive) {
        if (transcript.isOver()) {
            transcript.expectTimeRanOut(limit);
            return std::nullopt;
        }
        if (!gather(answer, transcript.takeReplyTo(pollAuthenticator)))
            return std::nullopt;
    }
    if (!expectRemainingData(transcript, answer, limit) || answer.status != statusOk)
        return std::nullopt;
    return answer.data;
}

// The INIT answer a link that selected `applet` with `nonce` must give:
// byte by byte, or nothing where it is free (channel id, device version).
std::vector<std::optional<unsigned char>> expectedInitAnswer(std::string_view nonce, std::string_view applet)
{
    std::vector<std::optional<unsigned char>> answer(initAnswerLength);
    for (std::size_t i = 0; i < nonce.size(); ++i)
        answer[i] = static_cast<unsigned char>(nonce[i]);
    answer[protocolVersionOffset] = 2; // CTAPHID's
    // CBOR always; no U2F messages on a CTAP2-only applet.
    answer[capabilitiesOffset] = applet == "FIDO_2_0" ? 0x0C : 0x04;
    return answer;
}

// One link to a fuzzed card and the model of it, checked after every call.
class LinkRun {
public:
    explicit LinkRun(CardSession& card)
        : card_(card)
        , link_(std::make_unique<Fido::CtapCardLink>([&card](const Deadline&) -> std::unique_ptr<ApduCard> {
            if (!card.connect())
                return nullptr;
            return std::make_unique<ScriptedCard>(card);
        }))
    {
    }

    // A send only keeps the command: libfido2 gives it no time limit.
    void send(std::uint8_t command, const std::string& payload)
    {
        card_.beginCall(0, std::nullopt);
        const int result =
            link_->send(command, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());

        const bool carried = (command == ctapInit && payload.size() == nonceLength) ||
                             (command == ctapCbor && !payload.empty() &&
                              payload.size() <= Fido::CtapCardLink::maxMessageLength);
        if (carried) {
            pendingCommand_ = command;
            pendingPayload_ = payload;
        } else {
            pendingCommand_.reset();
        }
        FUZZ_EXPECT(card_.call().events.empty());
        FUZZ_EXPECT(result == (carried ? 0 : -1));
    }

    // A receive of the command kept connects on the first exchange, holds
    // the card from then on, and carries the command out.
    void receive(std::uint8_t command, std::size_t size, int ms)
    {
        const milliseconds limit = ms >= 0 ? milliseconds(ms) : noLimit;
        // Every piece carries at least one byte of the payload.
        const std::size_t pieceBound = pendingCommand_ == ctapCbor ? pendingPayload_.size() : 0;
        card_.beginCall(pieceBound + answerCapacity + 2, ms >= 0 ? std::optional(limit) : std::nullopt);
        constexpr unsigned char untouched = 0xA5;
        std::vector<unsigned char> buffer(size, untouched);
        const Clock::time_point start = Clock::now();
        const int result = link_->receive(command, buffer.data(), buffer.size(), ms);
        Transcript transcript(card_.call().transmissions, Clock::now() - start);
        const std::string& events = card_.call().events;

        std::string expectedEvents;
        bool ready = false;
        if (pendingCommand_ == command) {
            std::size_t next = 0;
            if (!connected_) {
                FUZZ_EXPECT(events.size() > next && events[next] == 'C');
                ++next;
                connected_ = card_.isConnected();
                expectedEvents += 'C';
            }
            if (connected_ && !held_) {
                FUZZ_EXPECT(events.size() > next);
                held_ = events[next] == 'H';
                expectedEvents += held_ ? 'H' : 'h';
            }
            ready = connected_ && held_;
        }
        std::optional<std::string> selectedApplet;
        std::optional<std::string> expectedAnswer;
        if (ready && command == ctapInit) {
            selectedApplet = expectSelection(transcript, limit);
        } else if (ready) {
            if (const std::optional<Gathered> firstReply = expectCtapMessage(transcript, pendingPayload_)) {
                expectedAnswer = expectCtapAnswer(transcript, *firstReply, limit);
                // At least the CTAP status byte, and within libfido2's buffer.
                if (expectedAnswer && (expectedAnswer->empty() || expectedAnswer->size() > size))
                    expectedAnswer.reset();
            }
        }
        FUZZ_EXPECT(transcript.isOver()); // nothing sent that the rules do not ask for
        expectedEvents.append(card_.call().transmissions.size(), 'T');
        // The card stays held till the link goes.
        FUZZ_EXPECT(events == expectedEvents);

        std::size_t written = 0;
        if (selectedApplet && size == initAnswerLength) {
            FUZZ_EXPECT(result == static_cast<int>(initAnswerLength));
            const std::vector<std::optional<unsigned char>> expected =
                expectedInitAnswer(pendingPayload_, *selectedApplet);
            for (std::size_t i = 0; i < initAnswerLength; ++i)
                FUZZ_EXPECT(!expected[i] || buffer[i] == *expected[i]);
            written = initAnswerLength;
        } else if (expectedAnswer) {
            FUZZ_EXPECT(result == static_cast<int>(expectedAnswer->size()));
            FUZZ_EXPECT(std::equal(expectedAnswer->begin(), expectedAnswer->end(), buffer.begin(),
                                   [](char expected, unsigned char actual) {
                                       return static_cast<unsigned char>(expected) == actual;
                                   }));
            written = expectedAnswer->size();
        } else {
            FUZZ_EXPECT(result == -1);
        }
        for (std::size_t i = written; i < size; ++i)
            FUZZ_EXPECT(buffer[i] == untouched);
        // The command is carried out once.
        pendingCommand_.reset();
    }

    void close()
    {
        card_.beginCall(0, std::nullopt);
        link_.reset();
        FUZZ_EXPECT(card_.call().events == (held_ ? "R" : ""));
        held_ = false;
    }

private:
    CardSession& card_;
    std::unique_ptr<Fido::CtapCardLink> link_;
    bool connected_ = false;
    bool held_ = false;
    std::optional<std::uint8_t> pendingCommand_;
    std::string pendingPayload_;
};

int msOf(unsigned char timeByte)
{
    constexpr int choices[] = {-1, 0, 1, INT_MIN};
    return choices[timeByte % std::size(choices)];
}

std::size_t twoByteValue(FuzzInput& input)
{
    const std::size_t high = input.takeByte();
    return high << 8 | input.takeByte();
}

void makeCall(unsigned char operation, FuzzInput& input, LinkRun& run)
{
    switch (operation % 7) {
    case 0:
        run.send(ctapInit, std::string(input.takeBytes(nonceLength)));
        break;
    case 1:
        run.send(ctapCbor, std::string(getInfo));
        break;
    case 2: {
        const std::uint8_t command = input.takeByte();
        run.send(command, std::string(input.takeBytes(input.takeByte())));
        break;
    }
    case 3: {
        const char ctapCommand = static_cast<char>(input.takeByte());
        const std::size_t length = 1 + twoByteValue(input) % 4800;
        run.send(ctapCbor, ctapCommand + countingBytes(length - 1, 0));
        break;
    }
    case 4: {
        const unsigned char sizeByte = input.takeByte();
        run.receive(ctapInit, sizeByte < 0x80 ? initAnswerLength : sizeByte & 0x3F, msOf(input.takeByte()));
        break;
    }
    case 5: {
        const std::size_t size = twoByteValue(input) % (answerCapacity + 256);
        run.receive(ctapCbor, size, msOf(input.takeByte()));
        break;
    }
    default: {
        const std::uint8_t command = input.takeByte();
        const std::size_t size = input.takeByte();
        run.receive(command, size, msOf(input.takeByte()));
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    CardSession card(input);
    LinkRun run(card);
    for (std::size_t call = 0; call < maxCalls; ++call) {
        const std::string_view operation = input.takeBytes(1);
        if (operation.empty())
            break;
        makeCall(static_cast<unsigned char>(operation[0]), input, run);
    }
    run.close();
    FUZZ_EXPECT(!card.isHeld());
    return 0;
}
