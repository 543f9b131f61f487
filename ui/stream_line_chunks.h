#pragma once

#include <cstddef>
#include <streambuf>

#include "ui/line_chunk_source.h"

// The lines of a stream buffer, taken from it one character at a time: a
// stream that is not the program's standard input lives in memory, and its
// buffer has no system call to spare. Whatever the buffer throws goes through.
class StreamLineChunks final : public LineChunkSource {
public:
    explicit StreamLineChunks(std::streambuf& input) noexcept
        : input_(input)
    {
    }

    std::size_t readLineChunk(char* chunk, std::size_t capacity) override;

private:
    std::streambuf& input_;
};
