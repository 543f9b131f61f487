#pragma once

#include <string>

// What the user types to give a command, and how the command is shown.

// The label shown for a command: "[12]" for a number, otherwise the text with
// its first character in brackets ("U" gives "[U]", "Update" "[U]pdate").
std::string commandLabel(const std::string& commandText);

// Whether a typed line selects the command. Letters match in either case. A
// single typed character selects the command whose text starts with it, unless
// it is a digit: "1" selects the entry "1" and never "10". Longer input must
// equal the whole text.
bool inputMatchesCommand(const std::string& input, const std::string& commandText);
