#pragma once

#include <cstddef>

// Text read a line at a time, in chunks: no chunk goes past the end of its
// line, so whatever follows the line stays unread for whoever reads next.
class LineChunkSource {
public:
    virtual ~LineChunkSource() = default;

    // Reads at most `capacity` bytes (at least 1) of the current line into
    // `chunk`: fewer when the line ends sooner, its line break ('\n') then
    // being the last byte read. Returns how many bytes were read; 0 when the
    // input has ended (or can no longer be read).
    virtual std::size_t readLineChunk(char* chunk, std::size_t capacity) = 0;

protected:
    LineChunkSource() = default;
    LineChunkSource(const LineChunkSource&) = default;
    LineChunkSource& operator=(const LineChunkSource&) = default;
};
