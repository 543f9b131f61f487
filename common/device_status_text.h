#pragma once

#include <string_view>

#include "common/device.h"

namespace Fido {

// The status word shown for a status code; empty for a value outside the
// enumeration.
constexpr std::string_view statusText(Device::Status status) noexcept
{
    switch (status) {
    case Device::Status::Ok:
        return "Ok";
    case Device::Status::PinNotSet:
        return "PIN not set";
    case Device::Status::PinBlocked:
        return "PIN blocked";
    case Device::Status::NotSupported:
        return "Not supported";
    case Device::Status::UnknownError:
        return "Unknown error";
    }
    return {};
}

} // namespace Fido
