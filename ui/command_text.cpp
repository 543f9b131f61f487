/*
 * Builds the label shown for a command and decides whether typed text selects it, with numbers
 * treated apart from words in both.
 */
#include "ui/command_text.h"

#include <algorithm>

#include "ui/is_number.h"

namespace {

// Byte by byte, as the C locale does: only A to Z change.
std::string toLowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::string commandLabel(const std::string& commandText)
{
    if (isNumber(commandText))
        return "[" + commandText + "]";
    std::string label = commandText;
    // The minimum keeps the position valid for an empty text, which gives "[]".
    label.insert(std::min<std::string::size_type>(1, label.size()), "]");
    return "[" + label;
}

bool inputMatchesCommand(const std::string& input, const std::string& commandText)
{
    const std::string typed = toLowerAscii(input);
    const std::string command = toLowerAscii(commandText);
    if (typed.size() != 1)
        return typed == command;
    if (command.empty() || typed.front() != command.front())
        return false;
    // The first characters agree by now: "u" selects "Update", but "1" against "12" fails on the
    // size.
    return !isNumber(typed) || command.size() == 1;
}
