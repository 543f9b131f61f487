// One vendor exchange as a test sees it, with sentinels in the outputs so that
// a failure is seen to leave them alone.
#pragma once

#include <string>

#include "byte_strings.h"
#include "vendor/device_interface.h"

inline const std::string untouchedResponse = "untouched";
inline constexpr unsigned short untouchedStatusWord = 0xD1CE;

struct VendorExchange {
    int result;
    std::string response;
    unsigned short statusWord;
};

inline VendorExchange exchangeWith(DeviceInterface& device, const Bytes& command)
{
    VendorExchange exchange{0, untouchedResponse, untouchedStatusWord};
    exchange.result =
        device.ExchangeBufferVendorSys(command.data(), command.size(), &exchange.response, &exchange.statusWord);
    return exchange;
}

// GET DATA of the serial number, which the maker's keys answer with the
// serial number, most significant byte first.
inline const Bytes getSerialCommand = bytesFromHex("00 CA 01 81 08");
