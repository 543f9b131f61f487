// The resident credentials of a Fido::Device, relying party by relying party.
#include <string_view>
#include <vector>

#include <fido/credman.h>

#include "common/credential.h"
#include "common/deadline.h"
#include "common/debug_print.h"
#include "common/device.h"
#include "common/secure_string.h"
#include "fido/device_identity.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

// What libfido2 read from the key may leave out any field; a credential
// without an id could be neither told apart nor deleted.
bool hasId(const fido_cred* cred)
{
    return cred != nullptr && fido_cred_id_ptr(cred) != nullptr && fido_cred_id_len(cred) > 0;
}

} // namespace

// One deadline for the whole listing, however many relying parties the key
// reports. Each call gets its own NUL-terminated copy of the PIN, wiped when
// the call has returned.
std::vector<Credential> Device::getCredentialList(std::string_view pin)
{
    const Deadline deadline(credentialListingLimit);
    const OpenedDevice opened = openListedKey(*this, deadline);

    const CredmanRp relyingParties(fido_credman_rp_new());
    if (relyingParties == nullptr)
        throw Exception("fido_credman_rp_new", "unable to allocate memory");
    setTimeLimit(handle.get(), deadline);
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
        if (rpId == nullptr) {
            // libfido2 asks for a relying party's credentials by its id only.
            traceFailure("fido_credman_rp_id: relying party ", i, " has no id; its credentials are left out");
            continue;
        }
        setTimeLimit(handle.get(), deadline);
        if (const int rv = fido_credman_get_dev_rk(handle.get(), rpId, residentKeys.get(), SecureString(pin).c_str());
            rv != FIDO_OK)
            throwRvException("fido_credman_get_dev_rk", rv);
        const std::size_t keyCount = fido_credman_rk_count(residentKeys.get());
        for (std::size_t j = 0; j < keyCount; ++j) {
            const fido_cred* const cred = fido_credman_rk(residentKeys.get(), j);
            if (!hasId(cred)) {
                traceFailure("fido_credman_rk: a credential of ", rpId, " has no id and is left out");
                continue;
            }
            credentials.emplace_back(cred, rpId, *this);
        }
    }
    return credentials;
}

} // namespace Fido
