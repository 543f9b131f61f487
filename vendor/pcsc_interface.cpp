/*
 * Turns failures to reach a token into an empty pointer or false, with the reason traced.
 * PcscError is a std::runtime_error, so one handler covers service errors, time-outs and another
 * maker's card.
 */
#include "vendor/pcsc_interface.h"

#include <stdexcept>

#include "common/debug_print.h"
#include "vendor/pcsc_device.h"

std::unique_ptr<DeviceInterface> PcscInterface::openDevice(std::string_view path, const Deadline& deadline)
{
    try {
        return std::make_unique<PcscDevice>(path, deadline);
    } catch (const std::runtime_error& error) {
        traceFailure("opening the card at ", path, ": ", error.what());
        return nullptr;
    }
}

std::unique_ptr<DeviceInterface> PcscInterface::openReader(std::string_view readerName, const Deadline& deadline)
{
    try {
        // The ATR is checked before the device exists, and the connected card then moves into it.
        return std::make_unique<PcscDevice>(connectToMakersToken(readerName, deadline), deadline);
    } catch (const std::runtime_error& error) {
        traceFailure("opening the card in the reader ", readerName, ": ", error.what());
        return nullptr;
    }
}

bool PcscInterface::isPcscZelvaDevice(std::string_view path, const Deadline& deadline)
{
    try {
        const PcscDevice device(path, deadline);
        // The constructor has already refused another maker's card by throwing; this reads the ATR
        // again under the same deadline.
        return device.isPlovrin();
    } catch (const std::runtime_error& error) {
        traceFailure("recognising the token at ", path, ": ", error.what());
        return false;
    }
}
