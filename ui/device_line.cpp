#include "ui/device_line.h"

#include "common/device_status_text.h"

std::string deviceLine(const Fido::DeviceInfo& info, Fido::Device::Status status)
{
    std::string line = "Name: " + info.product;
    line += "; Firmware version: " + std::to_string(info.fwversion);
    line += "; Serial number: " + std::to_string(info.serial);
    line += "; AAGUID: " + info.aaguid;
    line += "; ";
    line += Fido::statusText(status);
    return line;
}
