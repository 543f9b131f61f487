#pragma once

#include <cstddef>

#include "ui/line_chunk_source.h"

// The lines of a descriptor (the program's standard input), read many bytes
// per system call and never past the end of the current line: the bytes after
// it belong to the next reader (the command reader, through stdio), and a
// pipe or a socket cannot be un-read. How depends on what the descriptor is,
// found out when the reader is made:
// - a terminal in canonical mode hands out at most one line per read;
// - a pipe or FIFO is looked into with tee(2), which copies what the pipe
//   holds into a pipe of the reader's own without taking it out; then as
//   much of it as belongs to the line is read;
// - a stream socket is looked into with recv(MSG_PEEK), and read likewise;
// - a file that can seek is read ahead, and its offset put back to the
//   line's end;
// - anything else (a terminal not in canonical mode, a datagram socket) is
//   read one byte per read, as stdio would.
// A read interrupted by a signal whose handler returns is made again, and a
// descriptor in non-blocking mode is waited for; any other failure ends the
// input.
class DescriptorLineChunks final : public LineChunkSource {
public:
    explicit DescriptorLineChunks(int descriptor) noexcept;
    ~DescriptorLineChunks() override;

    DescriptorLineChunks(const DescriptorLineChunks&) = delete;
    DescriptorLineChunks& operator=(const DescriptorLineChunks&) = delete;

    std::size_t readLineChunk(char* chunk, std::size_t capacity) override;

    // How many bytes one read takes at most from a pipe or a socket.
    static constexpr std::size_t largestLook = 64 * 1024;

private:
    enum class Way { OneLinePerRead, LookIntoPipe, LookIntoSocket, ReadAheadAndSeekBack, OneBytePerRead };

    std::size_t lookIntoPipe(char* chunk, std::size_t capacity);
    std::size_t lookIntoSocket(char* chunk, std::size_t capacity);
    std::size_t readAheadAndSeekBack(char* chunk, std::size_t capacity);

    int descriptor_;
    Way way_ = Way::OneBytePerRead;
    // For a pipe: where tee copies what the pipe holds (read end, write end).
    int lookPipe_[2] = {-1, -1};
};
