#include "ui/device_line.h"

#include "common/device_status_text.h"
#include "common/visible_text.h"

std::string deviceLine(const Fido::DeviceInfo& info, Fido::Device::Status status)
{
    // The name is the key's USB product string or its reader's name: outside text.
    std::string line = "Name: " + visibleText(info.product);
    line += "; Firmware version: " + std::to_string(info.fwversion);
    line += "; Serial number: " + std::to_string(info.serial);
    line += "; AAGUID: " + info.aaguid;
    line += "; ";
    line += Fido::statusText(status);
    return line;
}
