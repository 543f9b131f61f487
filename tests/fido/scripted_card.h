// A card that answers from a script, for tests of the CTAP link without a
// reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_strings.h"
#include "vendor/smart_card.h"

// What the card answers and what it saw. Owned by the test; the card that the
// link owns refers to it.
struct CardScript {
    std::deque<Bytes> replies; // one whole response APDU per transmission; none left fails it
    std::chrono::milliseconds transmitTime{0}; // a transmission past its deadline fails at the deadline
    bool refuseHold = false;

    std::vector<Bytes> commands;     // every command APDU transmitted
    std::vector<Deadline> transmitDeadlines; // the deadline of each
    std::vector<std::string> events; // "hold", "transmit", "release", in order
};

class ScriptedCard : public ApduCard {
public:
    explicit ScriptedCard(CardScript& script)
        : script_(script)
    {
    }

    std::optional<std::size_t> transmit(const unsigned char* command, std::size_t commandLength, unsigned char* reply,
                                        std::size_t replyCapacity, const Deadline& deadline) noexcept override;
    bool hold(const Deadline& deadline) noexcept override;
    void release() noexcept override;

private:
    CardScript& script_;
};
