#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vendor/u2fhid_frame.h"

// A key runs one CTAPHID transaction at a time, and a request refused as busy
// may be sent again once the transaction under way has ended: when the key
// has sent its whole answer. Linux hands every input report of a hidraw node
// to every file that has it open, so that answer passes this program's handle
// too. The watch reads it from the reports that arrive, so that the refused
// request goes again the moment the key is free rather than after a guess,
// before the other program sends its next request.
class OtherTransactionWatch {
public:
    explicit OtherTransactionWatch(std::uint32_t ownChannel) noexcept;

    // Takes the next input report of the key; true when it completed an
    // answer on another channel. Keep-alives, INIT answers (which a busy key
    // gives too) and the busy answers to third programs end nothing.
    bool answerEnded(const U2FHID_FRAME& report) noexcept;

private:
    bool continueAnswer(const U2FHID_FRAME& report) noexcept;

    const std::uint32_t ownChannel_;
    // The channel whose answer is coming in several reports, and how much of
    // it is still to come.
    std::optional<std::uint32_t> answeringChannel_;
    std::size_t bytesToCome_ = 0;
    unsigned char nextSequence_ = 0;
};
