// A key on the virtual hidraw bus whose every answer a test writes itself, and
// which keeps the output reports it receives: for the bus's own tests and for
// checks on the wire that the simulated keys do not expose. One thread serves
// every connection to the node, one report at a time, so a script that takes
// its time holds the other connections too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_strings.h"
#include "unique_fd.h"

// What the bus tells hidapi and libfido2 about a key.
struct HidKeyIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
    bool accessDenied = false; // the node's permissions leave the user out
};

// The bus directory that scripts/with-simulated-keys made: $VHID_DIR.
std::string runnerBusDirectory();

// The device node of key `index` on the bus in `busDirectory`.
std::string hidNodePath(const std::string& busDirectory, unsigned index);

// The identity file beside the node, written whole (by rename) as a key
// writes it before it binds.
void writeHidKeyIdentity(const std::string& busDirectory, unsigned index, const HidKeyIdentity& identity);

// A socket file that nobody listens on.
void bindSocketWithoutListener(const std::string& path);

class ScriptedHidKey {
public:
    // Sends one 64-byte input report on the connection the frame came from;
    // false once the host has gone.
    using Send = std::function<bool(const Bytes& frame)>;
    // Called on the key's thread with each 65-byte output report received,
    // without its report ID; answers through `send`, and may take its time.
    using Script = std::function<void(const Bytes& frame, const Send& send)>;

    // Answers every frame with the frame itself.
    static void echo(const Bytes& frame, const Send& send);

    // Plugs the key as node `index` of the bus in `busDirectory`.
    ScriptedHidKey(const std::string& busDirectory, unsigned index, const HidKeyIdentity& identity,
                   Script script = echo);
    // Unplugs the key if it is still plugged in.
    ~ScriptedHidKey();
    ScriptedHidKey(const ScriptedHidKey&) = delete;
    ScriptedHidKey& operator=(const ScriptedHidKey&) = delete;

    const std::string& nodePath() const { return nodePath_; }

    // Drops every connection (a script still answering finishes first), then
    // removes the socket and the identity file.
    void unplug();

    // False when fewer than `count` connections came within `timeout`.
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connectionCount() const;
    // Every output report received so far, report ID included, whatever its size.
    std::vector<Bytes> receivedReports() const;

private:
    void serve();
    // Reads and answers one report; false once the host has gone.
    bool serveReport(int connection);

    std::string nodePath_;
    std::string identityPath_;
    Script script_;
    UniqueFd listener_;
    UniqueFd wakeup_;
    std::thread server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable connected_;
    std::size_t connections_ = 0;
    std::vector<Bytes> reports_;
};
