#include "vendor/hid_interface.h"

#include <stdexcept>

#include <hidapi/hidapi.h>

#include "common/debug_print.h"

#include "vendor/hid_device.h"

int HidInterface::init()
{
    return hid_init();
}

int HidInterface::deinit()
{
    return hid_exit();
}

std::unique_ptr<DeviceInterface> HidInterface::openDevice(std::string_view path)
{
    try {
        return std::make_unique<HidDevice>(path);
    } catch (const std::runtime_error& error) {
        traceFailure("hid_open_path ", path, ": ", error.what());
        return nullptr;
    }
}
