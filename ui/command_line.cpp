#include "ui/command_line.h"

#include <array>
#include <limits>

CommandLine readCommandLine(std::istream& input)
{
    std::array<char, CommandLine::maxLength + 1> line{};
    input.getline(line.data(), line.size());

    // getline fails without reading anything only at the end of input (or on
    // a stream that cannot be read any more); it fails after reading when the
    // line does not fit.
    if (input.bad() || (input.fail() && input.gcount() == 0))
        return {CommandLine::Kind::EndOfInput, {}};
    if (input.fail()) {
        input.clear();
        input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return {CommandLine::Kind::TooLong, {}};
    }
    return {CommandLine::Kind::Text, line.data()};
}
