// A key on the virtual hidraw bus whose every answer a test writes itself, and
// which keeps the output reports it receives: for checks on the wire that the
// simulated keys do not expose. It serves one connection at a time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_strings.h"
#include "unique_fd.h"

class ScriptedHidKey {
public:
    // Sends one 64-byte input report; false once the host has gone.
    using Send = std::function<bool(const Bytes& frame)>;
    // Called on the key's thread with each frame received (the output report
    // without its report ID); answers through `send`, and may take its time.
    using Script = std::function<void(const Bytes& frame, const Send& send)>;

    // Plugs the key as node `index` of the bus in $VHID_DIR.
    ScriptedHidKey(unsigned index, Script script);
    ~ScriptedHidKey();
    ScriptedHidKey(const ScriptedHidKey&) = delete;
    ScriptedHidKey& operator=(const ScriptedHidKey&) = delete;

    const std::string& nodePath() const { return nodePath_; }
    // Every output report received so far, report ID included.
    std::vector<Bytes> receivedReports() const;

private:
    void serve();
    // Reads and answers one report; false once the host has gone.
    bool serveReport(const UniqueFd& connection);

    std::string nodePath_;
    std::string infoPath_;
    Script script_;
    UniqueFd listener_;
    UniqueFd wakeup_;
    std::thread server_;

    mutable std::mutex mutex_;
    std::vector<Bytes> reports_;
};
