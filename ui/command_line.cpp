#include "ui/command_line.h"

#include <array>
#include <cstddef>
#include <limits>
#include <string>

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
    // Every byte typed counts, a NUL too: the length comes from the count read,
    // less the line break when there was one.
    const auto length = static_cast<std::size_t>(input.gcount()) - (input.eof() ? 0 : 1);
    return {CommandLine::Kind::Text, std::string(line.data(), length)};
}
