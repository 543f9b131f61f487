// The one fake card of the unit suites and of the card link's fuzzer: a card
// the CTAP link owns, which does what the test's behaviour says, for tests of
// the link without a reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "vendor/smart_card.h"

// What a scripted card does when the link uses it. Owned by the test: the
// link destroys its card when it closes, and what the behaviour recorded stays.
class CardBehaviour {
public:
    // The whole response APDU (data, SW1, SW2) to `command`, or nothing for a
    // transmission that fails; a reply longer than `replyCapacity` fails it too.
    virtual std::optional<Bytes> answer(const Bytes& command, std::size_t replyCapacity,
                                        const Deadline& deadline) = 0;
    // Whether the card is held for the link now.
    virtual bool hold() = 0;
    virtual void release() = 0;

protected:
    CardBehaviour() = default;
    CardBehaviour(const CardBehaviour&) = default;
    CardBehaviour& operator=(const CardBehaviour&) = default;
    ~CardBehaviour() = default;
};

class ScriptedCard final : public ApduCard {
public:
    explicit ScriptedCard(CardBehaviour& behaviour) noexcept
        : behaviour_(behaviour)
    {
    }

    std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength, unsigned char* reply,
                                        std::size_t replyCapacity, const Deadline& deadline) noexcept override;
    bool hold(const Deadline& deadline) noexcept override;
    void release() noexcept override;

private:
    CardBehaviour& behaviour_;
};

// Replies given in advance, one whole response APDU per transmission, and a
// record of what the card saw.
struct CardScript final : CardBehaviour {
    std::deque<Bytes> replies; // none left fails the transmission
    std::chrono::milliseconds transmitTime{0}; // a transmission past its deadline fails at the deadline
    bool refuseHold = false;

    std::vector<Bytes> commands;             // every command APDU transmitted
    std::vector<Deadline> transmitDeadlines; // the deadline of each
    std::vector<std::string> events;         // "hold", "transmit", "release", in order

    std::optional<Bytes> answer(const Bytes& command, std::size_t replyCapacity, const Deadline& deadline) override;
    bool hold() override;
    void release() override;
};
