#pragma once

#include <string>

// A pseudo-terminal for the PIN reader: the reader's side is a real terminal
// whose echo can be watched; what the terminal echoes shows up on the
// controlling side.
class PseudoTerminal {
public:
    PseudoTerminal(); // throws std::system_error when no pseudo-terminal can be had
    ~PseudoTerminal();

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The descriptor a program reads from.
    int terminal() const { return terminal_; }

    bool echoes() const;
    void setEcho(bool echo) const;

    // Waits at most 10 seconds for the echo to be as wanted.
    bool waitForEcho(bool echo) const;

    // Types on the keyboard of the terminal.
    void type(const std::string& keys) const;

    // What the terminal shows (its echo), read until `last` has been shown or
    // 10 seconds have passed.
    std::string readShownUntil(const std::string& last) const;

    // Fills what the terminal holds for the controlling side, as a screen that
    // is not read: the next write on the terminal waits until readShownUntil
    // makes room.
    void fillOutput() const;

private:
    int controller_ = -1;
    int terminal_ = -1;
};
