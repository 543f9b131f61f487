// One vendor exchange as a test sees it, with sentinels in the outputs so that
// a failure is seen to leave them alone.
#pragma once

#include <chrono>
#include <string>

#include "byte_strings.h"
#include "common/deadline.h"
#include "vendor/device_interface.h"

// What a test gives opening a channel and one exchange: a channel allocation
// and an answer over HID, a connection and an answer over PC/SC.
inline constexpr std::chrono::milliseconds exchangeLimit{7000};

inline Deadline exchangeDeadline()
{
    return Deadline(exchangeLimit);
}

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
