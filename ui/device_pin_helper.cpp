#include "ui/device_pin_helper.h"

#include <iostream>
#include <streambuf>

#include <unistd.h>

#include "ui/echo_off_guard.h"

namespace {

// Appends the characters of the next line of `input` to `line`, one at a time
// straight from the stream's buffer, through no buffer of its own. The line
// break is consumed and not appended. Returns false when the input ends (or
// fails) before a line break.
bool appendLine(std::streambuf& input, SecureString& line)
{
    using Traits = std::streambuf::traits_type;
    for (auto next = input.sbumpc(); !Traits::eq_int_type(next, Traits::eof()); next = input.sbumpc()) {
        const char character = Traits::to_char_type(next);
        if (character == '\n')
            return true;
        line.push_back(character);
    }
    return false;
}

} // namespace

bool fitsPinRules(std::string_view pin) noexcept
{
    constexpr std::size_t minimumCharacters = 4;
    constexpr std::size_t maximumBytes = 63;
    // A character is a byte that does not continue a UTF-8 sequence.
    std::size_t characters = 0;
    for (const char byte : pin) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++characters;
    }
    return characters >= minimumCharacters && pin.size() <= maximumBytes;
}

SecureString DevicePinHelper::getDevicePinFromUserInput(PromptOnScreen prompt)
{
    return getDevicePinFromUserInput(std::cin, STDIN_FILENO, prompt);
}

SecureString DevicePinHelper::getDevicePinFromUserInput(std::istream& input, int terminal, PromptOnScreen prompt)
{
    SecureString pin;
    const EchoOffGuard echoOff(terminal, prompt);
    const std::istream::sentry readable(input, /*noskipws=*/true);
    if (!readable)
        return pin;

    bool lineEnded = true;
    while (pin.empty() && lineEnded) {
        lineEnded = appendLine(*input.rdbuf(), pin);
        // A line typed on a terminal that sends CR LF, or written on Windows.
        if (!pin.empty() && pin.back() == '\r')
            pin.pop_back();
    }
    if (!lineEnded)
        input.setstate(std::ios_base::eofbit);
    return pin;
}
