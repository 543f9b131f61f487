// The resident credentials of a Fido::Device, relying party by relying party.
#include <string_view>
#include <vector>

#include <fido/credman.h>

#include "common/credential.h"
#include "common/device.h"
#include "common/secure_string.h"
#include "fido/device_identity.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/time_limits.h"

namespace Fido {

// Each call gets its own NUL-terminated copy of the PIN, wiped when the call
// has returned.
std::vector<Credential> Device::getCredentialList(std::string_view pin)
{
    const OpenedDevice opened = openListedKey(*this);
    setTimeLimit(handle.get(), credentialListingLimit);

    const CredmanRp relyingParties(fido_credman_rp_new());
    if (relyingParties == nullptr)
        throw Exception("fido_credman_rp_new", "unable to allocate memory");
    if (const int rv = fido_credman_get_dev_rp(handle.get(), relyingParties.get(), SecureString(pin).c_str());
        rv != FIDO_OK) {
        if (rv == FIDO_ERR_NO_CREDENTIALS)
            return {};
        throwRvException("fido_credman_get_dev_rp", rv);
    }

    // One object for every relying party: each read replaces what it held.
    const CredmanRk residentKeys(fido_credman_rk_new());
    if (residentKeys == nullptr)
        throw Exception("fido_credman_rk_new", "unable to allocate memory");

    std::vector<Credential> credentials;
    const std::size_t relyingPartyCount = fido_credman_rp_count(relyingParties.get());
    for (std::size_t i = 0; i < relyingPartyCount; ++i) {
        const char* const rpId = fido_credman_rp_id(relyingParties.get(), i);
        if (const int rv = fido_credman_get_dev_rk(handle.get(), rpId, residentKeys.get(), SecureString(pin).c_str());
            rv != FIDO_OK)
            throwRvException("fido_credman_get_dev_rk", rv);
        const std::size_t keyCount = fido_credman_rk_count(residentKeys.get());
        for (std::size_t j = 0; j < keyCount; ++j)
            credentials.emplace_back(fido_credman_rk(residentKeys.get(), j), rpId, *this);
    }
    return credentials;
}

} // namespace Fido
