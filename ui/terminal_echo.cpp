/*
 * Both switches read the terminal's attributes, change only the ECHO bit and write them back.
 */
#include "ui/terminal_echo.h"

#include <termios.h>

namespace {

void setEcho(int terminal, bool echo) noexcept
{
    termios attributes{};
    if (tcgetattr(terminal, &attributes) != 0)
        return;
    if (echo)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW applies at once and keeps input already typed.
    tcsetattr(terminal, TCSANOW, &attributes);
}

} // namespace

void switchEchoOff(int terminal) noexcept { setEcho(terminal, false); }

void switchEchoOn(int terminal) noexcept { setEcho(terminal, true); }
