#include "ui/device_pin_helper.h"

#include <iostream>
#include <limits>
#include <locale>
#include <streambuf>

#include <unistd.h>

#include "common/scope_guard.h"
#include "ui/interrupt_echo_guard.h"
#include "ui/terminal_echo.h"

namespace {

// Appends the next word of `input` to `word` one character at a time, straight
// from the stream's buffer: unlike `input >> word`, this copies the characters
// through no buffer of its own.
void extractWord(std::istream& input, SecureString& word)
{
    using Traits = std::istream::traits_type;

    const std::istream::sentry leadingBlanksSkipped(input);
    if (!leadingBlanksSkipped)
        return;
    const auto& characterClasses = std::use_facet<std::ctype<char>>(input.getloc());
    std::streambuf& buffer = *input.rdbuf();
    for (auto next = buffer.sgetc();; next = buffer.snextc()) {
        if (Traits::eq_int_type(next, Traits::eof())) {
            input.setstate(std::ios_base::eofbit);
            return;
        }
        const char character = Traits::to_char_type(next);
        if (characterClasses.is(std::ctype_base::space, character))
            return; // the blank stays in the stream
        word.push_back(character);
    }
}

} // namespace

SecureString DevicePinHelper::getDevicePinFromUserInput()
{
    return getDevicePinFromUserInput(std::cin, STDIN_FILENO);
}

SecureString DevicePinHelper::getDevicePinFromUserInput(std::istream& input, int terminal)
{
    SecureString pin;
    const InterruptEchoGuard echoOnInterrupt(terminal);
    switchEchoOff(terminal);
    const ScopeExitAction echoOnReturn([terminal] { switchEchoOn(terminal); });

    extractWord(input, pin);
    input.clear();
    input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return pin;
}
