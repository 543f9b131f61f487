#include "vendor/pcsc_interface.h"

#include <stdexcept>

#include "vendor/pcsc_device.h"

std::unique_ptr<DeviceInterface> PcscInterface::openDevice(std::string_view path)
{
    try {
        return std::make_unique<PcscDevice>(path);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

std::unique_ptr<DeviceInterface> PcscInterface::openReader(std::string_view readerName)
{
    try {
        return std::make_unique<PcscDevice>(SmartCard::connect(readerName));
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

bool PcscInterface::isPcscZelvaDevice(std::string_view path)
{
    try {
        const PcscDevice device(path);
        return device.isPlovrin();
    } catch (const std::runtime_error&) {
        return false;
    }
}
