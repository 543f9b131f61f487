#pragma once

#include <cstddef>
#include <istream>
#include <string>

// One line typed at the command prompt.
struct CommandLine {
    enum class Kind {
        Text,       // a line of at most `maxLength` characters, in `text`
        TooLong,    // longer than `maxLength`: the whole line has been discarded
        EndOfInput, // nothing more can be read
    };

    static constexpr std::size_t maxLength = 9;

    Kind kind = Kind::Text;
    std::string text; // without the line break
};

// Reads one line from `input`, consuming its line break. At most
// CommandLine::maxLength characters are kept: a longer line is reported as
// TooLong and its rest is discarded, so that none of it is taken for a
// command. A last line without a line break still counts as a line.
CommandLine readCommandLine(std::istream& input);
