/*
 * Talks to the simulator in lines of JSON over a stream socket. Each operation builds an object
 * with its op and passes it to request, which sends the line and then waits for the reply line
 * before it returns. Bytes received past that line stay in received_ for the next call. The client
 * owns one descriptor, with -1 for none. Nothing here locks, so calls on one client must not
 * overlap.
 */
#include "simkeys_client.h"

#include "byte_strings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace simkeys {
namespace {

std::string controlPathFromEnvironment()
{
    const char* path = std::getenv("SIMKEYS_CONTROL");
    if (path == nullptr || *path == '\0')
        throw ControlError("SIMKEYS_CONTROL is not set: run under scripts/with-simulated-keys");
    return path;
}

ControlError systemError(const std::string& what)
{
    return ControlError(what + ": " + std::strerror(errno));
}

}  // namespace

ControlClient::ControlClient() : ControlClient(controlPathFromEnvironment()) {}

ControlClient::ControlClient(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below writes no terminating zero; the zeroed address supplies it, which is why a
    // path that fills sun_path is refused.
    if (socketPath.size() >= sizeof(address.sun_path))
        throw ControlError("control socket path too long: " + socketPath);
    socketPath.copy(address.sun_path, socketPath.size());

    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        throw systemError("socket");
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // The error is built before close, which may change errno. The close is needed here
        // because no destructor runs for an object whose constructor throws.
        ControlError error = systemError("connect " + socketPath);
        ::close(socket_);
        throw error;
    }
}

ControlClient::~ControlClient()
{
    if (socket_ >= 0)
        ::close(socket_);
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), received_(std::move(other.received_))
{
}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept
{
    // Without this check a self-move would close the socket that the object is to keep.
    if (this != &other) {
        if (socket_ >= 0)
            ::close(socket_);
        socket_ = std::exchange(other.socket_, -1);
        received_ = std::move(other.received_);
    }
    return *this;
}

nlohmann::json ControlClient::request(const nlohmann::json& request)
{
    // dump escapes line ends inside strings, so the one added here is the only one in the message.
    const std::string line = request.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // send may take only part: if 60 bytes of 100 go out, the next round sends 40 from offset
        // 60.
        const ssize_t count = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw systemError("send");
        sent += static_cast<std::size_t>(count);
    }
    nlohmann::json reply = nlohmann::json::parse(readLine());
    if (reply.contains("error"))
        throw ControlError(reply["error"].get<std::string>());
    return reply;
}

std::string ControlClient::readLine()
{
    std::size_t end;
    while ((end = received_.find('\n')) == std::string::npos) {
        char buffer[4096];
        const ssize_t count = ::recv(socket_, buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw systemError("recv");
        if (count == 0)
            throw ControlError("the simulator closed the control connection");
        received_.append(buffer, static_cast<std::size_t>(count));
    }
    // With received_ holding {}, a line end and the start of another reply, end is 2: the line is
    // {}, and three bytes are erased.
    std::string line = received_.substr(0, end);
    received_.erase(0, end + 1);
    return line;
}

nlohmann::json ControlClient::list()
{
    // A reply object without keys gives null here, not an exception; the same goes for readers
    // below.
    return request({{"op", "list"}})["keys"];
}

nlohmann::json ControlClient::add(const nlohmann::json& key)
{
    return request({{"op", "add"}, {"key", key}});
}

nlohmann::json ControlClient::unplug(int id)
{
    return request({{"op", "unplug"}, {"id", id}});
}

nlohmann::json ControlClient::replug(int id)
{
    return request({{"op", "replug"}, {"id", id}});
}

nlohmann::json ControlClient::remove(int id)
{
    return request({{"op", "remove"}, {"id", id}});
}

nlohmann::json ControlClient::set(int id, const nlohmann::json& changes)
{
    nlohmann::json message = changes;
    // Set after the copy, so op and id win over any in changes.
    message["op"] = "set";
    message["id"] = id;
    return request(message);
}

nlohmann::json ControlClient::state()
{
    return request({{"op", "state"}});
}

nlohmann::json ControlClient::stats(int id)
{
    return request({{"op", "stats"}, {"id", id}});
}

void ControlClient::resetStats()
{
    request({{"op", "reset-stats"}});
}

nlohmann::json ControlClient::readers()
{
    return request({{"op", "readers"}})["readers"];
}

nlohmann::json ControlClient::addReader(const std::string& name)
{
    // Sent as hex, since a reader name may hold bytes that are not UTF-8, which dump would reject
    // with an exception.
    return request({{"op", "add-reader"}, {"nameHex", hexOf(name)}})["readers"];
}

nlohmann::json ControlClient::addReader(const std::string& name, int position)
{
    return request({{"op", "add-reader"}, {"nameHex", hexOf(name)}, {"position", position}})["readers"];
}

nlohmann::json ControlClient::removeReader(int entry)
{
    return request({{"op", "remove-reader"}, {"entry", entry}})["readers"];
}

nlohmann::json ControlClient::reorderReaders(const std::vector<int>& entries)
{
    return request({{"op", "reorder-readers"}, {"entries", entries}})["readers"];
}

nlohmann::json ControlClient::holdReader(int slot)
{
    return request({{"op", "hold-reader"}, {"slot", slot}})["readers"];
}

nlohmann::json ControlClient::releaseReader(int slot)
{
    return request({{"op", "release-reader"}, {"slot", slot}})["readers"];
}

std::string byteString(const nlohmann::json& object, const std::string& name)
{
    // The Hex form wins when both are present; a value that is not a string counts as absent.
    if (const auto hex = object.find(name + "Hex"); hex != object.end() && hex->is_string())
        return textOf(bytesFromHex(hex->get<std::string>()));
    if (const auto text = object.find(name); text != object.end() && text->is_string())
        return text->get<std::string>();
    return {};
}

}  // namespace simkeys
