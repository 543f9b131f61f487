#pragma once

#include <string>

// The vendor channel: one command APDU to a key and its response back, beside
// the FIDO library. Implemented over USB HID (HidDevice) and PC/SC (PcscDevice).

// The failure result both transports share; callers treat exactly this value
// as a transmission failure.
inline constexpr int exchangeTransmitFailure = -127;
// The key did not answer in time.
inline constexpr int exchangeTimeout = -0x05;

class DeviceInterface {
public:
    DeviceInterface() = default;
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;
    virtual ~DeviceInterface() = default;

    // Sends the complete command APDU unchanged. On success the last two reply
    // bytes become *statusWord (SW1 high, SW2 low), *response receives the
    // bytes before them, and the result is non-negative. On failure the result
    // is negative and neither *response nor *statusWord is touched.
    virtual int ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength,
                                        std::string* response, unsigned short* statusWord) = 0;
};
