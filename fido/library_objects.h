#pragma once

#include <cstddef>
#include <memory>

#include <fido.h>
#include <fido/credman.h>

// Owning wrappers for libfido2's objects: each releases its object with the
// library's own free function. Releasing cannot fail and reports nothing.

namespace Fido {

namespace detail {

// libfido2's free functions take the address of the pointer and clear it.
template <class Object, void (*Free)(Object**)>
struct FreeWith {
    void operator()(Object* object) const noexcept { Free(&object); }
};

// A device list knows its size only through its owner.
struct FreeDeviceInfoList {
    std::size_t size = 0;
    void operator()(fido_dev_info_t* list) const noexcept { fido_dev_info_free(&list, size); }
};

} // namespace detail

using DeviceInfoList = std::unique_ptr<fido_dev_info_t, detail::FreeDeviceInfoList>;
using CborInfo = std::unique_ptr<fido_cbor_info_t, detail::FreeWith<fido_cbor_info_t, fido_cbor_info_free>>;
using CredmanRp = std::unique_ptr<fido_credman_rp_t, detail::FreeWith<fido_credman_rp_t, fido_credman_rp_free>>;
using CredmanRk = std::unique_ptr<fido_credman_rk_t, detail::FreeWith<fido_credman_rk_t, fido_credman_rk_free>>;
// Releases a device handle; the handles are shared by the copies of a Device.
using FreeDeviceHandle = detail::FreeWith<fido_dev_t, fido_dev_free>;

// A list of `size` empty entries; empty when it cannot be allocated.
inline DeviceInfoList makeDeviceInfoList(std::size_t size)
{
    return DeviceInfoList(fido_dev_info_new(size), detail::FreeDeviceInfoList{size});
}

} // namespace Fido
