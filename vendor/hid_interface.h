#pragma once

#include <memory>
#include <string_view>

#include "common/deadline.h"
#include "vendor/device_interface.h"

// Starts and stops the HID library and opens vendor channels to HID keys.
class HidInterface {
public:
    HidInterface() = delete;

    // hid_init's result, 0 on success.
    static int init();
    // hid_exit's result, 0 on success.
    static int deinit();
    // The channel to the hidraw node at `path`, or an empty pointer when the
    // node cannot be opened. Its exchanges end by `deadline`.
    static std::unique_ptr<DeviceInterface> openDevice(std::string_view path, const Deadline& deadline);
};
