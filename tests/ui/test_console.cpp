/*
 * Backs both global streams with string buffers, filled before a screen runs and inspected
 * afterwards.
 */
#include "test_console.h"

#include <iterator>
#include <sstream>

namespace {

std::stringbuf typedText;
std::stringbuf printed;

} // namespace

std::istream testInput(&typedText);
std::ostream testOutput(&printed);

void resetConsole(const std::string& typed)
{
    typedText.str(typed);
    // An end of input reached earlier would otherwise make further reads fail.
    testInput.clear();
    printed.str({});
    testOutput.clear();
}

std::string printedText() { return printed.str(); }

std::string unreadInput() { return {std::istreambuf_iterator<char>(testInput), std::istreambuf_iterator<char>()}; }
