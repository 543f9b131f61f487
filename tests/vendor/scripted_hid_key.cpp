/*
 * Plays a key over a Unix socket bound at the node path. The constructor writes the identity file,
 * listens, creates an eventfd and starts a thread. That thread takes one host at a time, records
 * each report under the mutex and passes the frame to the script, which answers through a
 * callback. The destructor wakes the thread through the eventfd, joins it and then removes both
 * files.
 */
#include "scripted_hid_key.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

// One byte of report ID and a frame of 64 bytes.
constexpr std::size_t reportSize = 65;

// Call it straight after the failed call, before anything else can change errno.
[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string busDirectory()
{
    const char* const directory = std::getenv("VHID_DIR");
    if (directory == nullptr || *directory == '\0')
        throw std::runtime_error("VHID_DIR is not set: run under scripts/with-simulated-keys");
    return directory;
}

// The bus reads a key's identity from a file beside its node; a file that
// appears whole is never read half-written.
void writeIdentity(const std::string& infoPath)
{
    const std::string temporary = infoPath + ".tmp";
    {
        std::ofstream info(temporary);
        info << "vendor_id=4660\nproduct_id=22136\nmanufacturer=Test\nproduct=Scripted key\nserial=1\n";
        if (!info.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), infoPath.c_str()) != 0)
        throwErrno("rename");
}

UniqueFd listenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path that fills sun_path exactly is
    // refused too.
    if (path.size() >= sizeof(address.sun_path))
        throw std::length_error("node path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // SOCK_SEQPACKET keeps message boundaries: one recv gives one report, with no framing needed.
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listener)
        throwErrno("socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 4) != 0)
        throwErrno("bind");
    return listener;
}

} // namespace

ScriptedHidKey::ScriptedHidKey(unsigned index, Script script)
    : nodePath_(busDirectory() + "/hidraw" + std::to_string(index))
    , infoPath_(nodePath_ + ".info")
    , script_(std::move(script))
{
    // The identity comes first, so it is in place when the node appears. The thread comes last,
    // because it uses both descriptors.
    writeIdentity(infoPath_);
    listener_ = listenOn(nodePath_);
    wakeup_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wakeup_)
        throwErrno("eventfd");
    server_ = std::thread(&ScriptedHidKey::serve, this);
}

ScriptedHidKey::~ScriptedHidKey()
{
    // A script still answering finishes first; it ends when the host has gone.
    const std::uint64_t one = 1;
    // The thread never reads the eventfd, so it stays readable: a wakeup written while a script
    // runs is seen at the next poll.
    if (::write(wakeup_.get(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        std::abort(); // the thread could not be stopped
    server_.join();
    ::unlink(nodePath_.c_str());
    ::unlink(infoPath_.c_str());
}

std::vector<Bytes> ScriptedHidKey::receivedReports() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

void ScriptedHidKey::serve()
{
    UniqueFd connection;
    for (;;) {
        // While a host is connected the listener is not polled, so a second host waits in the
        // backlog until the first has gone.
        pollfd polled[] = {{wakeup_.get(), POLLIN, 0}, {connection ? connection.get() : listener_.get(), POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (polled[0].revents != 0)
            return;
        if (!connection)
            connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        else if (!serveReport(connection))
            connection.reset();
    }
}

bool ScriptedHidKey::serveReport(const UniqueFd& connection)
{
    Bytes report(256);
    const ssize_t received = ::recv(connection.get(), report.data(), report.size(), 0);
    if (received <= 0)
        return false;
    report.resize(static_cast<std::size_t>(received));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
    }
    // A report of another size stays in the record but gets no answer, and the connection is kept.
    if (report.size() != reportSize)
        return true;
    // With MSG_NOSIGNAL, a host that has gone makes send fail instead of raising SIGPIPE, which
    // would end the test process.
    const Send send = [fd = connection.get()](const Bytes& frame) {
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    };
    // The mutex is already released, so receivedReports() does not block while a script takes its
    // time.
    script_(Bytes(report.begin() + 1, report.end()), send);
    return true;
}
