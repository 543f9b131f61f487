/*
 * Passes each call on the card to the behaviour the test owns, and plays back replies queued in
 * advance. A reply reaches the caller's buffer only when it fits, so a failed transmission leaves
 * that buffer untouched. The script records a transmission before it settles the outcome, so
 * failed ones are on record too; a refused hold is not.
 */
#include "scripted_card.h"

#include <algorithm>
#include <thread>
#include <utility>

std::optional<std::size_t> ScriptedCard::transmit(const unsigned char* command, std::size_t commandLength,
                                                  unsigned char* reply, std::size_t replyCapacity,
                                                  const Deadline& deadline) noexcept
{
    const std::optional<Bytes> answer =
        behaviour_.answer(Bytes(command, command + commandLength), replyCapacity, deadline);
    if (!answer || answer->size() > replyCapacity)
        return std::nullopt;
    std::copy(answer->begin(), answer->end(), reply);
    return answer->size();
}

bool ScriptedCard::hold(const Deadline&) noexcept
{
    return behaviour_.hold();
}

void ScriptedCard::release() noexcept
{
    behaviour_.release();
}

std::optional<Bytes> CardScript::answer(const Bytes& command, std::size_t, const Deadline& deadline)
{
    events.push_back("transmit");
    commands.push_back(command);
    transmitDeadlines.push_back(deadline);
    // With 50 ms remaining and a transmitTime of 80, this waits out the 50 and fails, and the
    // queued reply stays for the next transmission.
    if (transmitTime > deadline.remaining()) {
        std::this_thread::sleep_until(deadline.end());
        return std::nullopt;
    }
    std::this_thread::sleep_for(transmitTime);
    if (replies.empty())
        return std::nullopt;
    Bytes reply = std::move(replies.front());
    replies.pop_front();
    return reply;
}

bool CardScript::hold()
{
    if (refuseHold)
        return false;
    events.push_back("hold");
    return true;
}

void CardScript::release()
{
    events.push_back("release");
}
