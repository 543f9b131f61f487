/*
 * Plays back the scripted replies and logs each call in the test's script, so that a test can
 * check the order of calls afterwards. Refused holds are not logged, while failed transmissions
 * are.
 */
#include "scripted_card.h"

#include <algorithm>
#include <thread>
#include <utility>

std::optional<std::size_t> ScriptedCard::transmit(const unsigned char* command, std::size_t commandLength,
                                                  unsigned char* reply, std::size_t replyCapacity,
                                                  const Deadline& deadline) noexcept
{
    script_.events.push_back("transmit");
    script_.commands.emplace_back(command, command + commandLength);
    script_.transmitDeadlines.push_back(deadline);
    // With a transmitTime of 500 ms and 200 ms remaining, the call sleeps those 200 ms and fails,
    // leaving the reply queued for the next transmission.
    if (script_.transmitTime > deadline.remaining()) {
        std::this_thread::sleep_until(deadline.end());
        return std::nullopt;
    }
    std::this_thread::sleep_for(script_.transmitTime);
    if (script_.replies.empty())
        return std::nullopt;
    const Bytes answer = std::move(script_.replies.front());
    script_.replies.pop_front();
    if (answer.size() > replyCapacity)
        return std::nullopt;
    std::copy(answer.begin(), answer.end(), reply);
    return answer.size();
}

bool ScriptedCard::hold(const Deadline&) noexcept
{
    if (script_.refuseHold)
        return false;
    script_.events.push_back("hold");
    return true;
}

void ScriptedCard::release() noexcept
{
    script_.events.push_back("release");
}
