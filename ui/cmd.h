#pragma once

#include <string>

// Describes a command that fires a default-constructed `FiredEvent` when the
// user types it.
template <class FiredEvent>
struct Cmd {
    std::string commandText; // what the user types
    std::string description; // the help text shown after the label
};
