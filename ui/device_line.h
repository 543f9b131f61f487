#pragma once

#include <string>

#include "common/device.h"
#include "common/device_info.h"

// The line that describes a key in the key list: name, firmware version,
// serial number, AAGUID and the word for its status. The name comes from the
// key or its reader and is shown as visibleText shows it.
std::string deviceLine(const Fido::DeviceInfo& info, Fido::Device::Status status);
