/*
 * Plays a key as a Unix socket node with an identity file beside it. The constructor writes the
 * identity, binds and listens, then starts one thread that polls the wakeup eventfd, the listener
 * and the open connections. That thread records each report, then runs the script, which answers
 * through send. The mutex guards the connection count and the recorded reports, which other
 * threads read. Unplugging signals the eventfd and joins the thread before it removes the files.
 */
#include "scripted_hid_key.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

constexpr std::size_t reportSize = 65; // report ID 0, then the 64-byte frame

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107 is
    // the longest accepted.
    if (path.size() >= sizeof(address.sun_path))
        throw std::length_error("node path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd bindSocket(const std::string& path)
{
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one report and never parts of
    // two.
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket)
        throwErrno("socket");
    const sockaddr_un address = addressOf(path);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throwErrno("bind");
    return socket;
}

} // namespace

std::string runnerBusDirectory()
{
    const char* const directory = std::getenv("VHID_DIR");
    if (directory == nullptr || *directory == '\0')
        throw std::runtime_error("VHID_DIR is not set: run under scripts/with-simulated-keys");
    return directory;
}

std::string hidNodePath(const std::string& busDirectory, unsigned index)
{
    return busDirectory + "/hidraw" + std::to_string(index);
}

void writeHidKeyIdentity(const std::string& busDirectory, unsigned index, const HidKeyIdentity& identity)
{
    const std::string path = hidNodePath(busDirectory, index) + ".info";
    const std::string temporary = path + ".tmp";
    {
        std::ofstream info(temporary);
        info << "vendor_id=" << identity.vendorId << '\n'
             << "product_id=" << identity.productId << '\n'
             << "manufacturer=" << hexOf(identity.manufacturer) << '\n'
             << "product=" << hexOf(identity.product) << '\n'
             << "serial=" << hexOf(identity.serial) << '\n';
        if (identity.accessDenied)
            info << "access=denied\n";
        // A failed write above leaves the stream in a failed state, so this one check covers them
        // all; the stream closes with the scope, before the rename.
        if (!info.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throwErrno("rename");
}

void bindSocketWithoutListener(const std::string& path)
{
    bindSocket(path);
}

void ScriptedHidKey::echo(const Bytes& frame, const Send& send)
{
    send(frame);
}

ScriptedHidKey::ScriptedHidKey(const std::string& busDirectory, unsigned index, const HidKeyIdentity& identity,
                               Script script)
    : nodePath_(hidNodePath(busDirectory, index))
    , identityPath_(nodePath_ + ".info")
    , script_(std::move(script))
{
    writeHidKeyIdentity(busDirectory, index, identity);
    listener_ = bindSocket(nodePath_);
    if (::listen(listener_.get(), 16) != 0)
        throwErrno("listen");
    wakeup_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wakeup_)
        throwErrno("eventfd");
    // Started last, from the body: serve uses the descriptors opened above, and also the mutex and
    // the report list, which are declared after server_.
    server_ = std::thread(&ScriptedHidKey::serve, this);
}

ScriptedHidKey::~ScriptedHidKey()
{
    if (server_.joinable())
        unplug();
}

void ScriptedHidKey::unplug()
{
    // An eventfd takes an 8-byte integer. Nothing reads it back, so it stays readable and the next
    // poll sees it even if a script is running now.
    const std::uint64_t one = 1;
    if (::write(wakeup_.get(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        std::abort(); // the thread could not be stopped, and would outlive the key
    server_.join();
    ::unlink(nodePath_.c_str());
    ::unlink(identityPath_.c_str());
    listener_.reset();
}

bool ScriptedHidKey::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return connected_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

std::size_t ScriptedHidKey::connectionCount() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<Bytes> ScriptedHidKey::receivedReports() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

void ScriptedHidKey::serve()
{
    std::vector<UniqueFd> connections;
    for (;;) {
        std::vector<pollfd> polled{{wakeup_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const UniqueFd& connection : connections)
            polled.push_back({connection.get(), POLLIN, 0});

        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (polled[0].revents != 0)
            return; // unplugged: the connections close with this scope

        // Connection i sits at polled[i + 2], behind the wakeup and the listener, so the third (i
        // = 2) is polled[4]. New connections are accepted after this loop, as they have no entry
        // in polled yet.
        std::vector<UniqueFd> open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (polled[i + 2].revents == 0 || serveReport(connections[i].get()))
                open.push_back(std::move(connections[i]));
        }
        connections = std::move(open);

        if (polled[1].revents & POLLIN) {
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) {
                connections.push_back(std::move(accepted));
                const std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
                connected_.notify_all();
            }
        }
    }
}

bool ScriptedHidKey::serveReport(int connection)
{
    // Larger than a report, so that a wrong size shows: 66 bytes arrive as 66 and are recorded but
    // not answered. Anything past 256 is cut off.
    Bytes report(256);
    const ssize_t received = ::recv(connection, report.data(), report.size(), 0);
    if (received <= 0)
        return false;
    report.resize(static_cast<std::size_t>(received));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the script runs, so a test that has its answer also finds the report
        // here.
        reports_.push_back(report);
    }
    if (report.size() != reportSize)
        return true; // not a report of the bus's wire format: nothing to answer
    // MSG_NOSIGNAL turns a vanished host into a false result instead of a SIGPIPE that would end
    // the test process.
    const Send send = [connection](const Bytes& frame) {
        return ::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    };
    script_(Bytes(report.begin() + 1, report.end()), send);
    return true;
}
