// Client of the simulated keys' control interface, for test suites that run
// under scripts/with-simulated-keys: one JSON request per line, one JSON reply
// per line, over the Unix socket named by $SIMKEYS_CONTROL.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace simkeys {

// The simulator answered {"error": ...}, or the connection failed.
class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ControlClient {
public:
    // Connects to $SIMKEYS_CONTROL; throws ControlError when it is unset.
    ControlClient();
    explicit ControlClient(const std::string& socketPath);
    ~ControlClient();

    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ControlClient(ControlClient&& other) noexcept;
    ControlClient& operator=(ControlClient&& other) noexcept;

    // Sends one request and returns the reply; an error reply throws ControlError.
    nlohmann::json request(const nlohmann::json& request);

    nlohmann::json list();                        // the "keys" array
    nlohmann::json add(const nlohmann::json& key);  // the new key, with its "id"
    nlohmann::json unplug(int id);
    nlohmann::json replug(int id);                // a power cycle
    nlohmann::json remove(int id);
    // Replaces the key's faults and/or latencies: {"faults": {...}, "latencyMs": {...}}.
    nlohmann::json set(int id, const nlohmann::json& changes);
    nlohmann::json state();                       // in the key-file format
    nlohmann::json stats(int id);
    void resetStats();

    // The readers in pcscd's order: {"entry", "slot", "reader" or "readerHex",
    // "path", "held", "key"}. Each change below restarts the private pcscd and
    // returns the readers once pcscd lists them and sees every card again.
    nlohmann::json readers();
    // A vpcd entry named `name` (any bytes but '"', line end, zero byte), whose
    // two readers are "<name> 00 00" and "<name> 00 01"; at the end of the list
    // or before the entry at `position`.
    nlohmann::json addReader(const std::string& name);
    nlohmann::json addReader(const std::string& name, int position);
    nlohmann::json removeReader(int entry);
    nlohmann::json reorderReaders(const std::vector<int>& entries);
    // Another client keeps the reader in a transaction until released.
    nlohmann::json holdReader(int slot);
    nlohmann::json releaseReader(int slot);

private:
    std::string readLine();

    int socket_ = -1;
    std::string received_;
};

// A string of a reply as bytes: `name` (text), or `name`Hex when the bytes are
// not UTF-8; empty when neither is there.
std::string byteString(const nlohmann::json& object, const std::string& name);

}  // namespace simkeys
