#pragma once

#include <istream>
#include <string_view>

#include "common/secure_string.h"
#include "ui/echo_off_guard.h"

// What the user typed at a PIN prompt.
struct PinEntry {
    enum class Kind {
        Pin,         // a text that a key can hold as its PIN: in `pin`
        WrongLength, // fewer than 4 characters, or more than 63 bytes
        ZeroByte,    // a zero byte in the line: a key would take the PIN up to it only
        EndOfInput,  // the input ended before a line
    };

    Kind kind = Kind::EndOfInput;
    SecureString pin; // empty unless `kind` is Pin
};

// Reads the key's PIN as typed at the terminal, without echo.
struct DevicePinHelper {
    // Reads from std::cin, with the echo of the terminal on standard input
    // switched off meanwhile.
    static PinEntry getDevicePinFromUserInput(PromptOnScreen prompt = {});

    // Reads the next line of `input` that is not empty, and says whether it
    // can go to a key as a PIN. The PIN is the whole line, blanks included,
    // without its line break and without a carriage return that ends it (a
    // key's PIN is any text of 4 to 63 bytes, so nothing else is trimmed);
    // any byte but a zero byte may be part of it. Empty lines before it are
    // skipped; a last line without a line break counts.
    //
    // A line of any length is read to its end, and no further: the lines
    // after it are left to the next reader. Of the line, only 64 bytes are
    // kept, in a wiping string: a PIN's 63 and one more, which is either a
    // carriage return that ends the line or tells that it is too long; the
    // rest is read in chunks into wiping storage and dropped. std::cin is read
    // straight from standard input's descriptor (see DescriptorLineChunks),
    // which stdio leaves holding no byte back (protectPinMemory); any other
    // stream through its buffer.
    //
    // Meanwhile the terminal open on `terminal` (if it is one) does not echo;
    // echo is on afterwards, also when it was off before, while the program is
    // stopped at the prompt, and when a signal ends the program during the
    // read; `prompt` is shown again when the program goes on after a stop, and
    // its line ended when a signal ends the program (see EchoOffGuard). Prints
    // nothing else.
    //
    // EndOfInput only when the input ended (or failed) before any character
    // of a line; every later call then returns EndOfInput too.
    static PinEntry getDevicePinFromUserInput(std::istream& input, int terminal, PromptOnScreen prompt = {});
};

// Whether a key can hold `pin` as its PIN at all: CTAP takes 4 to 63 bytes of
// UTF-8 with at least 4 characters. Anything else would be refused by every
// key and cost a PIN attempt on the way.
bool fitsPinRules(std::string_view pin) noexcept;
