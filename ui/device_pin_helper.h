#pragma once

#include <istream>

#include "common/secure_string.h"

// Reads the key's PIN as typed at the terminal, without echo.
struct DevicePinHelper {
    // Reads from std::cin, with the echo of the terminal on standard input
    // switched off meanwhile.
    static SecureString getDevicePinFromUserInput();

    // Reads one word from `input`, as `input >> word` would: blanks and empty
    // lines before it are skipped, it ends at the next blank or at the end of
    // input. The rest of its line is discarded. Meanwhile the terminal open on
    // `terminal` (if it is one) does not echo; echo is on afterwards, also
    // when it was off before, and also when a signal ends the program during
    // the read. Prints nothing.
    //
    // The PIN is empty only when the input ended (or failed) before any
    // character of it; every later call then returns an empty PIN too.
    static SecureString getDevicePinFromUserInput(std::istream& input, int terminal);
};
