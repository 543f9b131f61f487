#include "fido/serial_number.h"

#include <array>
#include <memory>
#include <string>

#include "common/debug_print.h"
#include "common/device.h"
#include "fido/device_path.h"
#include "fido/exception.h"
#include "vendor/device_interface.h"
#include "vendor/hid_interface.h"
#include "vendor/pcsc_interface.h"

namespace Fido {

namespace {

// ISO/IEC 7816-4 GET DATA of data object 0x0181, the serial number, most
// significant byte first; at most 8 bytes expected.
constexpr std::array<unsigned char, 5> getSerialNumber{0x00, 0xCA, 0x01, 0x81, 0x08};
constexpr unsigned short statusOk = 0x9000;
constexpr std::size_t maxSerialNumberLength = 8;

// One exchange over `channel`, opened by `opener`, which the caller closes as
// soon as this returns, before libfido2 opens the same key.
std::uint64_t readSerialNumberOver(const std::unique_ptr<DeviceInterface>& channel, const char* opener)
{
    if (channel == nullptr)
        throw DeviceGoneException(opener, "unable to open the vendor channel");

    std::string response;
    // A transport failing with another negative result leaves this in place.
    unsigned short statusWord = 0;
    const int result =
        channel->ExchangeBufferVendorSys(getSerialNumber.data(), getSerialNumber.size(), &response, &statusWord);
    if (result < 0)
        traceFailure("ExchangeBufferVendorSys: ", result);
    if (result == exchangeTransmitFailure)
        throw InterfaceException("Transmit error");
    if (result == exchangeTimeout)
        throw DeviceGoneException("ExchangeBufferVendorSys", "no answer in time");
    if (statusWord != statusOk)
        throw InterfaceException(statusWord);
    if (response.size() > maxSerialNumberLength)
        throw InterfaceException("Response error");

    std::uint64_t serial = 0;
    for (const char byte : response)
        serial = serial << 8 | static_cast<unsigned char>(byte);
    return serial;
}

} // namespace

std::uint64_t readSerialNumber(const Device& device, const Deadline& deadline)
{
    // A token's entry names its reader as the product.
    if (isPcscPath(device.path))
        return readSerialNumberOver(PcscInterface::openReader(device.info.product, deadline),
                                    "PcscInterface::openReader");
    return readSerialNumberOver(HidInterface::openDevice(device.path, deadline), "HidInterface::openDevice");
}

} // namespace Fido
