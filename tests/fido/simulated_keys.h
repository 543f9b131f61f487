// Simulated keys for the FIDO layer's tests: each test adds the keys it needs
// through the control interface and they are removed after it. Runs under
// scripts/with-simulated-keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/device.h"
#include "fido/fido_wrapper.h"
#include "simkeys_client.h"

using nlohmann::json;

inline const std::string testPin = "123456";

// A FIDO2 key of the maker's on the HID bus, with the PIN `testPin`; `changes`
// replaces fields of the key file format.
json makerHidKey(std::uint64_t serial, const json& changes = json::object());
// A FIDO2 token of the maker's in the reader at `slot`, with the PIN `testPin`.
json makerToken(int slot, std::uint64_t serial, const json& changes = json::object());

struct AddedKey {
    int id;
    std::string path;   // as libfido2 lists it
    std::string reader; // the reader's name, for a token
};

class SimulatedKeysTest : public ::testing::Test {
protected:
    // libfido2 and the HID library, started once for the test program.
    static void SetUpTestSuite() { libraries.emplace(); }
    static void TearDownTestSuite() { libraries.reset(); }

    void TearDown() override;

    AddedKey addKey(const json& key);
    void removeKey(const AddedKey& key);
    // Round trips the key has served since it was added or its counts reset.
    json statsOf(const AddedKey& key) { return control.stats(key.id); }
    // The key's persistent state (PIN, retries, credentials).
    json stateOf(const AddedKey& key);

    simkeys::ControlClient control;

private:
    static inline std::optional<Fido::FidoWrapper> libraries;
    std::vector<int> addedKeys_;
};

// The listed device with `serial`; fails the test when there is none.
const Fido::Device* findBySerial(const std::vector<Fido::Device>& devices, std::uint64_t serial);
