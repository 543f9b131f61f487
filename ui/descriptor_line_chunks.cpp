#include "ui/descriptor_line_chunks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The bytes of `chunk` up to and with its first line break; all of them when
// it holds none.
std::size_t lineBytesIn(const char* chunk, std::size_t count) noexcept
{
    const void* lineBreak = std::memchr(chunk, '\n', count);
    return lineBreak == nullptr ? count : static_cast<std::size_t>(static_cast<const char*>(lineBreak) - chunk) + 1;
}

// Runs a read-like call until it does not fail with EINTR, waiting for input
// when the descriptor is in non-blocking mode. Returns its count, or -1.
template <class Call>
ssize_t readWhenReady(int descriptor, Call call)
{
    for (;;) {
        const ssize_t count = call();
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        pollfd readable{descriptor, POLLIN, 0};
        poll(&readable, 1, -1);
    }
}

// Reads exactly `count` bytes that are known to be there; false when fewer came.
bool readKnownBytes(int descriptor, char* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = readWhenReady(descriptor, [&] { return read(descriptor, into, count); });
        if (got <= 0)
            return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t countOf(ssize_t result) noexcept { return result > 0 ? static_cast<std::size_t>(result) : 0; }

bool isCanonicalTerminal(int descriptor) noexcept
{
    termios attributes{};
    return tcgetattr(descriptor, &attributes) == 0 && (attributes.c_lflag & ICANON) != 0;
}

bool isStreamSocket(int descriptor) noexcept
{
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

DescriptorLineChunks::DescriptorLineChunks(int descriptor) noexcept
    : descriptor_(descriptor)
{
    struct stat status {};
    if (isatty(descriptor) == 1)
        way_ = isCanonicalTerminal(descriptor) ? Way::OneLinePerRead : Way::OneBytePerRead;
    else if (fstat(descriptor, &status) != 0)
        way_ = Way::OneBytePerRead;
    else if (S_ISFIFO(status.st_mode))
        way_ = pipe2(lookPipe_, O_CLOEXEC) == 0 ? Way::LookIntoPipe : Way::OneBytePerRead;
    else if (S_ISSOCK(status.st_mode))
        way_ = isStreamSocket(descriptor) ? Way::LookIntoSocket : Way::OneBytePerRead;
    else if (lseek(descriptor, 0, SEEK_CUR) >= 0)
        way_ = Way::ReadAheadAndSeekBack;
}

DescriptorLineChunks::~DescriptorLineChunks()
{
    for (const int end : lookPipe_) {
        if (end >= 0)
            close(end);
    }
}

std::size_t DescriptorLineChunks::readLineChunk(char* chunk, std::size_t capacity)
{
    switch (way_) {
    case Way::OneLinePerRead:
        return countOf(readWhenReady(descriptor_, [&] { return read(descriptor_, chunk, capacity); }));
    case Way::LookIntoPipe:
        return lookIntoPipe(chunk, capacity);
    case Way::LookIntoSocket:
        return lookIntoSocket(chunk, capacity);
    case Way::ReadAheadAndSeekBack:
        return readAheadAndSeekBack(chunk, capacity);
    case Way::OneBytePerRead:
        break;
    }
    return countOf(readWhenReady(descriptor_, [&] { return read(descriptor_, chunk, 1); }));
}

std::size_t DescriptorLineChunks::lookIntoPipe(char* chunk, std::size_t capacity)
{
    const std::size_t wanted = std::min(capacity, largestLook);
    // tee waits for input as read does, and copies without consuming.
    const ssize_t copied = readWhenReady(descriptor_, [&] { return tee(descriptor_, lookPipe_[1], wanted, 0); });
    if (copied < 0 && errno == EINVAL) {
        // Not a pipe tee can look into after all.
        way_ = Way::OneBytePerRead;
        return readLineChunk(chunk, capacity);
    }
    if (copied <= 0)
        return 0;
    const auto looked = static_cast<std::size_t>(copied);
    if (!readKnownBytes(lookPipe_[0], chunk, looked))
        return 0;
    // The same bytes again, taken out of the pipe this time, up to the line's end.
    const std::size_t lineBytes = lineBytesIn(chunk, looked);
    return readKnownBytes(descriptor_, chunk, lineBytes) ? lineBytes : 0;
}

std::size_t DescriptorLineChunks::lookIntoSocket(char* chunk, std::size_t capacity)
{
    const std::size_t wanted = std::min(capacity, largestLook);
    const ssize_t looked = readWhenReady(descriptor_, [&] { return recv(descriptor_, chunk, wanted, MSG_PEEK); });
    if (looked <= 0)
        return 0;
    const std::size_t lineBytes = lineBytesIn(chunk, static_cast<std::size_t>(looked));
    return readKnownBytes(descriptor_, chunk, lineBytes) ? lineBytes : 0;
}

std::size_t DescriptorLineChunks::readAheadAndSeekBack(char* chunk, std::size_t capacity)
{
    const std::size_t count = countOf(readWhenReady(descriptor_, [&] { return read(descriptor_, chunk, capacity); }));
    const std::size_t lineBytes = lineBytesIn(chunk, count);
    if (lineBytes < count)
        lseek(descriptor_, -static_cast<off_t>(count - lineBytes), SEEK_CUR);
    return lineBytes;
}
