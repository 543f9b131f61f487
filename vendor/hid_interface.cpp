/*
 * Passes on hidapi's process-wide start and stop, and turns a HidDevice constructor's
 * std::runtime_error into an empty pointer; other exceptions reach the caller.
 */
#include "vendor/hid_interface.h"

#include <stdexcept>

#include <hidapi/hidapi.h>

#include "vendor/hid_device.h"

int HidInterface::init()
{
    return hid_init();
}

int HidInterface::deinit()
{
    return hid_exit();
}

std::unique_ptr<DeviceInterface> HidInterface::openDevice(std::string_view path, const Deadline& deadline)
{
    try {
        return std::make_unique<HidDevice>(path, deadline);
    } catch (const std::runtime_error&) { // traced with its reason where it failed
        return nullptr;
    }
}
