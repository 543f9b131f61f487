// An in-process key on the virtual bus: a thread serving the node's
// SEQPACKET socket. It answers every output report with its 64-byte frame
// (the report minus its ID byte) and keeps what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

struct KeyIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

using Report = std::vector<std::uint8_t>;

std::string nodePathOf(const std::string& busDir, unsigned index);

// The info file, written atomically as a key does before it binds.
void writeKeyInfo(const std::string& busDir, unsigned index, const KeyIdentity& identity);

// A socket file that nobody listens on any more.
void bindSocketWithoutListener(const std::string& path);

class FakeKey {
public:
    FakeKey(const std::string& busDir, unsigned index, const KeyIdentity& identity);
    ~FakeKey();
    FakeKey(const FakeKey&) = delete;
    FakeKey& operator=(const FakeKey&) = delete;

    const std::string& nodePath() const { return nodePath_; }

    // Removes the socket, then the info file, and drops every connection.
    void unplug();

    // False when fewer than `count` connections came within `timeout`.
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connectionCount() const;
    std::vector<Report> receivedReports() const;

private:
    void serve();
    // Answers one readable connection; false once the peer has gone.
    bool answerReport(int fd);
    void stopServing();

    std::string nodePath_;
    std::string infoPath_;
    UniqueFd listener_;
    UniqueFd wakeup_;
    std::thread server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable connected_;
    std::size_t connections_ = 0;
    std::vector<Report> reports_;
};
