#pragma once

#include <istream>
#include <string_view>

#include "common/secure_string.h"
#include "ui/echo_off_guard.h"

// Reads the key's PIN as typed at the terminal, without echo.
struct DevicePinHelper {
    // Reads from std::cin, with the echo of the terminal on standard input
    // switched off meanwhile.
    static SecureString getDevicePinFromUserInput(PromptOnScreen prompt = {});

    // Reads one PIN from `input`: the whole next line that is not empty,
    // blanks included, without its line break and without a carriage return
    // that ends it (a key's PIN is any text of 4 to 63 bytes, so nothing else
    // is trimmed). Empty lines before it are skipped; a last line without a
    // line break counts. Meanwhile the terminal open on `terminal` (if it is
    // one) does not echo; echo is on afterwards, also when it was off before,
    // while the program is stopped at the prompt, and when a signal ends the
    // program during the read; `prompt` is shown again when the program goes
    // on after a stop, and its line ended when a signal ends the program (see
    // EchoOffGuard). Prints nothing else.
    //
    // The characters go from the stream's buffer into the wiping string one
    // by one; for std::cin, protectPinMemory() makes sure that buffer keeps
    // none of them.
    //
    // The PIN is empty only when the input ended (or failed) before any
    // character of it; every later call then returns an empty PIN too.
    static SecureString getDevicePinFromUserInput(std::istream& input, int terminal, PromptOnScreen prompt = {});
};

// Whether a key can hold `pin` as its PIN at all: CTAP takes 4 to 63 bytes of
// UTF-8 with at least 4 characters. Anything else would be refused by every
// key and cost a PIN attempt on the way.
bool fitsPinRules(std::string_view pin) noexcept;
