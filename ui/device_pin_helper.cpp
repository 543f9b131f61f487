#include "ui/device_pin_helper.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <memory>
#include <utility>

#include <unistd.h>

#include "ui/descriptor_line_chunks.h"
#include "ui/stream_line_chunks.h"

namespace {

constexpr std::size_t longestPinBytes = 63;
// A PIN's bytes and one more: a carriage return that ends the line, or the
// byte that makes the line too long.
constexpr std::size_t keptLineBytes = longestPinBytes + 1;
static_assert(SecureString::minimumCapacity >= keptLineBytes, "the kept bytes never move to a new block");

// One read's worth of a long line: enough for a pipe's whole content.
constexpr std::size_t chunkBytes = DescriptorLineChunks::largestLook;

struct TypedLine {
    SecureString kept;    // the line's first bytes, without its line break
    bool tooLong = false; // more than keptLineBytes: the rest was read and dropped
    bool ended = false;   // by a line break (otherwise the input ended)
};

std::unique_ptr<LineChunkSource> lineChunksOf(std::istream& input)
{
    // std::cin reads standard input's descriptor through stdio, unbuffered:
    // one byte per read. Reading the descriptor itself, many bytes per read,
    // takes the same bytes in the same order.
    if (&input == &std::cin)
        return std::make_unique<DescriptorLineChunks>(STDIN_FILENO);
    return std::make_unique<StreamLineChunks>(*input.rdbuf());
}

// Reads the rest of the current line: its first bytes into `kept`, the
// others only through `chunk`, whose storage wipes itself.
TypedLine readLine(LineChunkSource& lines, SecureString& chunk)
{
    TypedLine line;
    for (;;) {
        std::size_t count = lines.readLineChunk(chunk.data(), chunk.size());
        if (count == 0)
            return line;
        line.ended = chunk[count - 1] == '\n';
        if (line.ended)
            --count;
        const std::size_t room = keptLineBytes - line.kept.size();
        line.kept.append(chunk.data(), std::min(count, room));
        line.tooLong = line.tooLong || count > room;
        if (line.ended)
            return line;
    }
}

PinEntry judgeLine(TypedLine& line)
{
    if (line.tooLong)
        return {PinEntry::Kind::WrongLength, {}};
    if (line.kept.find('\0') != SecureString::npos)
        return {PinEntry::Kind::ZeroByte, {}};
    if (!fitsPinRules(line.kept))
        return {PinEntry::Kind::WrongLength, {}};
    return {PinEntry::Kind::Pin, std::move(line.kept)};
}

} // namespace

bool fitsPinRules(std::string_view pin) noexcept
{
    constexpr std::size_t minimumCharacters = 4;
    // A character is a byte that does not continue a UTF-8 sequence.
    std::size_t characters = 0;
    for (const char byte : pin) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++characters;
    }
    return characters >= minimumCharacters && pin.size() <= longestPinBytes;
}

PinEntry DevicePinHelper::getDevicePinFromUserInput(PromptOnScreen prompt)
{
    return getDevicePinFromUserInput(std::cin, STDIN_FILENO, prompt);
}

PinEntry DevicePinHelper::getDevicePinFromUserInput(std::istream& input, int terminal, PromptOnScreen prompt)
{
    const EchoOffGuard echoOff(terminal, prompt);
    const std::istream::sentry readable(input, /*noskipws=*/true);
    if (!readable)
        return {};

    const std::unique_ptr<LineChunkSource> lines = lineChunksOf(input);
    SecureString chunk;
    chunk.resize(chunkBytes);
    for (;;) {
        TypedLine line = readLine(*lines, chunk);
        // A line typed on a terminal that sends CR LF, or written on Windows.
        if (!line.tooLong && !line.kept.empty() && line.kept.back() == '\r')
            line.kept.pop_back();
        if (!line.ended)
            input.setstate(std::ios_base::eofbit);
        if (line.tooLong || !line.kept.empty())
            return judgeLine(line);
        if (!line.ended)
            return {};
    }
}
