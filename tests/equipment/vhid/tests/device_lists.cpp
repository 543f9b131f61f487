#include "device_lists.h"

#include <fido.h>
#include <hidapi/hidapi.h>

#include <memory>
#include <stdexcept>

namespace {

std::wstring copyWide(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

std::string copyNarrow(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

std::vector<HidapiDevice> listWithHidapi(std::uint16_t vendorId, std::uint16_t productId)
{
    const std::unique_ptr<hid_device_info, decltype(&hid_free_enumeration)> list(
        hid_enumerate(vendorId, productId), &hid_free_enumeration);

    std::vector<HidapiDevice> devices;
    for (const hid_device_info* info = list.get(); info != nullptr; info = info->next)
        devices.push_back({copyNarrow(info->path), info->vendor_id, info->product_id,
                           copyWide(info->manufacturer_string), copyWide(info->product_string),
                           copyWide(info->serial_number), info->release_number, info->usage_page,
                           info->usage, info->interface_number});
    return devices;
}

std::vector<Fido2Device> listWithFido2()
{
    constexpr std::size_t capacity = 64;
    fido_init(0);
    const auto freeList = [](fido_dev_info_t* list) { fido_dev_info_free(&list, capacity); };
    const std::unique_ptr<fido_dev_info_t, decltype(freeList)> list(fido_dev_info_new(capacity),
                                                                    freeList);
    std::size_t count = 0;
    if (!list || fido_dev_info_manifest(list.get(), capacity, &count) != FIDO_OK)
        throw std::runtime_error("fido_dev_info_manifest failed");

    std::vector<Fido2Device> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const fido_dev_info_t* info = fido_dev_info_ptr(list.get(), i);
        devices.push_back({copyNarrow(fido_dev_info_path(info)),
                           static_cast<std::uint16_t>(fido_dev_info_vendor(info)),
                           static_cast<std::uint16_t>(fido_dev_info_product(info)),
                           copyNarrow(fido_dev_info_manufacturer_string(info)),
                           copyNarrow(fido_dev_info_product_string(info))});
    }
    return devices;
}
