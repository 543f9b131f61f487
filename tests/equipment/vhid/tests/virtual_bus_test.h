// A fixture with a fresh bus directory and the keys plugged into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_directory.h"
#include "scripted_hid_key.h"

inline const HidKeyIdentity testKey{0x1209, 0xbeef, "Vhid Maker", "Vhid Key", "SERIAL-7"};

class VirtualBusTest : public ::testing::Test {
protected:
    ScriptedHidKey& plug(unsigned index, const HidKeyIdentity& identity = testKey)
    {
        keys_.push_back(std::make_unique<ScriptedHidKey>(bus_.path(), index, identity));
        return *keys_.back();
    }

    std::string nodePath(unsigned index) const { return hidNodePath(bus_.path(), index); }

    // Declared first: the keys leave the directory before it goes.
    BusDirectory bus_;
    std::vector<std::unique_ptr<ScriptedHidKey>> keys_;
};
