/*
 * Builds JSON descriptions of simulated keys, adds them through the control and reads their state
 * back. The ids of added keys are kept until removal, so that TearDown() takes out whatever a test
 * left plugged in.
 */
#include "simulated_keys.h"

#include <algorithm>

json makerHidKey(std::uint64_t serial, const json& changes)
{
    json key = {{"transport", "hid"}, {"vendorId", "maker"}, {"serial", serial}, {"pin", testPin}};
    // Changes are applied last, so a test can override any default, even the serial or the PIN.
    key.update(changes);
    return key;
}

json makerToken(int slot, std::uint64_t serial, const json& changes)
{
    json key = {{"transport", "pcsc"}, {"slot", slot}, {"atrName", "maker"}, {"serial", serial}, {"pin", testPin}};
    key.update(changes);
    return key;
}

void SimulatedKeysTest::TearDown()
{
    for (const int id : addedKeys_)
        control.remove(id);
}

AddedKey SimulatedKeysTest::addKey(const json& key)
{
    const json added = control.add(key);
    const int id = added.at("id").get<int>();
    addedKeys_.push_back(id);
    if (added.at("transport") == "pcsc")
        return {id, added.at("path").get<std::string>(), added.at("reader").get<std::string>()};
    // A HID key has no reader, so its name stays empty and its path is the device node.
    return {id, added.at("node").get<std::string>(), ""};
}

void SimulatedKeysTest::removeKey(const AddedKey& key)
{
    control.remove(key.id);
    // Forgetting the id keeps TearDown() from removing the same key twice.
    addedKeys_.erase(std::remove(addedKeys_.begin(), addedKeys_.end(), key.id), addedKeys_.end());
}

json SimulatedKeysTest::stateOf(const AddedKey& key)
{
    const json state = control.state();
    for (const json& keyState : state.at("keys")) {
        if (keyState.at("id") == key.id)
            return keyState;
    }
    ADD_FAILURE() << "no key " << key.id;
    return json::object();
}

const Fido::Device* findBySerial(const std::vector<Fido::Device>& devices, std::uint64_t serial)
{
    for (const Fido::Device& device : devices) {
        if (device.info.serial == serial)
            return &device;
    }
    ADD_FAILURE() << "no device with serial " << serial;
    return nullptr;
}
