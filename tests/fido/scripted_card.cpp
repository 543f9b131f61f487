#include "scripted_card.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <stdexcept>
#include <thread>

Bytes bytesFromHex(std::string_view hex)
{
    const auto digitValue = [](char digit) {
        const std::string_view digits = "0123456789abcdef";
        const std::size_t position = digits.find(static_cast<char>(digit | 0x20));
        if (position == std::string_view::npos)
            throw std::invalid_argument("not a hex digit");
        return static_cast<unsigned>(position);
    };
    std::string digits;
    std::copy_if(hex.begin(), hex.end(), std::back_inserter(digits), [](char c) { return c != ' '; });
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(digitValue(digits[i]) << 4 | digitValue(digits[i + 1])));
    return bytes;
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

Bytes countingBytes(std::size_t length, unsigned char first)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

std::optional<std::size_t> ScriptedCard::transmit(const unsigned char* command, std::size_t commandLength,
                                                  unsigned char* reply, std::size_t replyCapacity) noexcept
{
    script_.events.push_back("transmit");
    script_.commands.emplace_back(command, command + commandLength);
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

bool ScriptedCard::hold() noexcept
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
