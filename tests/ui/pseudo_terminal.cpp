/*
 * Opens a connected pair of descriptors so that a test can play the user at one end while a reader
 * works at the other. Echo settings are read and changed through terminal_; keys go in and the
 * echoed text comes out through controller_. A failure to open the pair, to get or set attributes
 * or to write is thrown as std::system_error, whereas a wait that runs out of time shows only in
 * the returned value.
 */
#include "pseudo_terminal.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

PseudoTerminal::PseudoTerminal()
{
    if (openpty(&controller_, &terminal_, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
}

PseudoTerminal::~PseudoTerminal()
{
    close(terminal_);
    close(controller_);
}

bool PseudoTerminal::echoes() const
{
    termios attributes{};
    if (tcgetattr(terminal_, &attributes) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    return (attributes.c_lflag & ECHO) != 0;
}

void PseudoTerminal::setEcho(bool echo) const
{
    termios attributes{};
    if (tcgetattr(terminal_, &attributes) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    // Only the ECHO bit changes; the other flags go back exactly as they were read.
    if (echo)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(terminal_, TCSANOW, &attributes) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

bool PseudoTerminal::waitForEcho(bool echo) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polled, as a change of the attributes is not announced to anyone. A state that is already as
    // wanted returns true without a sleep.
    while (echoes() != echo) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PseudoTerminal::type(const std::string& keys) const
{
    std::string::size_type written = 0;
    while (written < keys.size()) {
        // A write may take fewer bytes than offered: when 4 of 10 keys are taken, the next round
        // offers the 6 that start at offset 4. An interrupted write leaves the offset alone and is
        // repeated.
        const ssize_t count = write(controller_, keys.data() + written, keys.size() - written);
        if (count < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "write");
        if (count > 0)
            written += static_cast<std::string::size_type>(count);
    }
}

std::string PseudoTerminal::readShownUntil(const std::string& last) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string shown;
    // The whole text is searched in each round, so `last` is found even when two reads split it.
    // After a timeout the text so far is returned, without `last`; an empty `last` matches at once
    // and nothing is read.
    while (shown.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{controller_, POLLIN, 0};
        // The short poll keeps read from blocking on a silent terminal, so that the deadline is
        // checked again about every 10 ms.
        if (poll(&readable, 1, 10) != 1 || (readable.revents & POLLIN) == 0)
            continue;
        char buffer[256];
        const ssize_t count = read(controller_, buffer, sizeof(buffer));
        if (count > 0)
            shown.append(buffer, static_cast<std::string::size_type>(count));
    }
    return shown;
}

void PseudoTerminal::fillOutput() const
{
    // A file of its own on the terminal, so that the readers' files stay blocking.
    char name[64];
    if (ptsname_r(controller_, name, sizeof(name)) != 0)
        throw std::system_error(errno, std::generic_category(), "ptsname_r");
    const int filler = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (filler < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    // The kernel moves what was written on to the controlling side's line
    // discipline a little later, which makes room again: full is when a while
    // after the last write there is none.
    const std::string block(4096, 'x');
    for (bool wrote = true; wrote;) {
        wrote = false;
        while (write(filler, block.data(), block.size()) > 0)
            wrote = true;
        if (errno != EAGAIN) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            close(filler);
            throw std::system_error(error, std::generic_category(), "write");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(filler);
}
