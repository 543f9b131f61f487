// What hidapi and libfido2 list, copied out of their own structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HidapiDevice {
    std::string path;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::wstring manufacturer;
    std::wstring product;
    std::wstring serial;
    std::uint16_t releaseNumber;
    std::uint16_t usagePage;
    std::uint16_t usage;
    int interfaceNumber;
};

struct Fido2Device {
    std::string path;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string manufacturer;
    std::string product;
};

std::vector<HidapiDevice> listWithHidapi(std::uint16_t vendorId = 0, std::uint16_t productId = 0);
std::vector<Fido2Device> listWithFido2();

template <class Device>
std::vector<std::string> pathsOf(const std::vector<Device>& devices)
{
    std::vector<std::string> paths;
    for (const Device& device : devices)
        paths.push_back(device.path);
    return paths;
}
