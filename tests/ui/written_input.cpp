#include "written_input.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

std::string inputKindName(InputKind kind)
{
    switch (kind) {
    case InputKind::Pipe:
        return "Pipe";
    case InputKind::StreamSocket:
        return "StreamSocket";
    case InputKind::File:
        return "File";
    case InputKind::Terminal:
        return "Terminal";
    }
    return "?";
}

void writeAll(int descriptor, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "write");
        if (count > 0)
            written += static_cast<std::size_t>(count);
    }
}

WrittenInput::WrittenInput(InputKind kind, const std::string& text)
{
    switch (kind) {
    case InputKind::Pipe:
    case InputKind::StreamSocket: {
        int ends[2];
        const int made = kind == InputKind::Pipe ? pipe2(ends, O_CLOEXEC)
                                                 : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        if (made != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        // The writer is a process, not a thread: the tests fork readers, and
        // a fork while a thread of the sanitizer builds is starting or ending
        // can leave a lock of their allocator held for ever in the child.
        writer_ = fork();
        if (writer_ < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (writer_ == 0) {
            // Only what is safe after a fork: no allocation, no exception. A
            // reader that has gone makes the write fail, not end the tests.
            close(ends[0]);
            std::signal(SIGPIPE, SIG_IGN);
            for (std::size_t written = 0; written < text.size();) {
                const ssize_t count = write(ends[1], text.data() + written, text.size() - written);
                if (count > 0)
                    written += static_cast<std::size_t>(count);
                else if (errno != EINTR)
                    break;
            }
            _exit(0);
        }
        close(ends[1]);
        descriptor_ = ends[0];
        break;
    }
    case InputKind::File:
        descriptor_ = memfd_create("input", MFD_CLOEXEC);
        if (descriptor_ < 0)
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        writeAll(descriptor_, text);
        lseek(descriptor_, 0, SEEK_SET);
        break;
    case InputKind::Terminal:
        terminal_.emplace();
        terminal_->type(text);
        // Ctrl-D ends a line that has no line break, then the input.
        terminal_->type(text.empty() || text.back() == '\n' ? "\x04" : "\x04\x04");
        break;
    }
}

WrittenInput::~WrittenInput()
{
    // Closed first: a writer still waiting for a reader gives up.
    if (descriptor_ >= 0)
        close(descriptor_);
    if (writer_ > 0)
        waitpid(writer_, nullptr, 0);
}

std::string WrittenInput::rest() const
{
    std::string left;
    char buffer[4096];
    for (ssize_t count; (count = read(descriptor(), buffer, sizeof(buffer))) > 0;)
        left.append(buffer, static_cast<std::size_t>(count));
    return left;
}
