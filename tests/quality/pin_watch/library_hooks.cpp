// The libfido2 calls through which the program hands the PIN over. Each PIN
// is followed (to show that its copy reaches operator delete and is searched
// there), then the call goes on to the real libfido2.
#include <cstddef>

#include <dlfcn.h>
#include <fido.h>
#include <fido/credman.h>

#include "released_block_watch.h"

namespace {

template <class Function>
Function* realFunction(Function*, const char* name) noexcept
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fido_credman_get_dev_rp(fido_dev_t* device, fido_credman_rp_t* relyingParties, const char* pin)
{
    static auto* const real = realFunction(&fido_credman_get_dev_rp, "fido_credman_get_dev_rp");
    pin_watch::followHandedPin(pin);
    return real(device, relyingParties, pin);
}

int fido_credman_get_dev_rk(fido_dev_t* device, const char* rpId, fido_credman_rk_t* residentKeys, const char* pin)
{
    static auto* const real = realFunction(&fido_credman_get_dev_rk, "fido_credman_get_dev_rk");
    pin_watch::followHandedPin(pin);
    return real(device, rpId, residentKeys, pin);
}

int fido_credman_del_dev_rk(fido_dev_t* device, const unsigned char* credentialId, std::size_t length, const char* pin)
{
    static auto* const real = realFunction(&fido_credman_del_dev_rk, "fido_credman_del_dev_rk");
    pin_watch::followHandedPin(pin);
    return real(device, credentialId, length, pin);
}

} // extern "C"
