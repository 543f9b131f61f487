#include "fake_key.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "byte_strings.h"

namespace {

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::length_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd bindSocket(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        throwErrno("socket");
    const sockaddr_un address = addressOf(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throwErrno("bind");
    return fd;
}

} // namespace

std::string nodePathOf(const std::string& busDir, unsigned index)
{
    return busDir + "/hidraw" + std::to_string(index);
}

void writeKeyInfo(const std::string& busDir, unsigned index, const KeyIdentity& identity)
{
    const std::string path = nodePathOf(busDir, index) + ".info";
    const std::string temporary = path + ".tmp";
    {
        std::ofstream info(temporary);
        info << "vendor_id=" << identity.vendorId << '\n'
             << "product_id=" << identity.productId << '\n'
             << "manufacturer=" << hexOf(identity.manufacturer) << '\n'
             << "product=" << hexOf(identity.product) << '\n'
             << "serial=" << hexOf(identity.serial) << '\n';
        if (!info.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throwErrno("rename");
}

void bindSocketWithoutListener(const std::string& path)
{
    bindSocket(path);
}

FakeKey::FakeKey(const std::string& busDir, unsigned index, const KeyIdentity& identity)
    : nodePath_(nodePathOf(busDir, index))
    , infoPath_(nodePath_ + ".info")
{
    writeKeyInfo(busDir, index, identity);
    listener_ = bindSocket(nodePath_);
    if (::listen(listener_.get(), 16) != 0)
        throwErrno("listen");
    wakeup_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!wakeup_)
        throwErrno("eventfd");
    server_ = std::thread(&FakeKey::serve, this);
}

FakeKey::~FakeKey()
{
    if (server_.joinable())
        unplug();
}

void FakeKey::serve()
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

        std::vector<UniqueFd> open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const short events = polled[i + 2].revents;
            if (events == 0 || answerReport(connections[i].get()))
                open.push_back(std::move(connections[i]));
        }
        connections = std::move(open);

        if (polled[1].revents & POLLIN) {
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) {
                connections.push_back(std::move(accepted));
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
                connected_.notify_all();
            }
        }
    }
}

bool FakeKey::answerReport(int fd)
{
    Report message(256);
    const ssize_t n = ::recv(fd, message.data(), message.size(), 0);
    if (n <= 0)
        return false;
    message.resize(static_cast<std::size_t>(n));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(message);
    }
    if (n > 1)
        ::send(fd, message.data() + 1, message.size() - 1, MSG_NOSIGNAL);
    return true;
}

void FakeKey::stopServing()
{
    const std::uint64_t one = 1;
    if (::write(wakeup_.get(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        throwErrno("eventfd write");
    server_.join();
}

void FakeKey::unplug()
{
    stopServing();
    ::unlink(nodePath_.c_str());
    ::unlink(infoPath_.c_str());
    listener_.reset();
}

bool FakeKey::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return connected_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

std::size_t FakeKey::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<Report> FakeKey::receivedReports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}
