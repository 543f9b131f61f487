// The resident credentials of a Fido::Device, relying party by relying party.
#include <cstring>
#include <string_view>
#include <vector>

#include <fido/credman.h>
#include <openssl/sha.h>

#include "common/credential.h"
#include "common/deadline.h"
#include "common/debug_print.h"
#include "common/device.h"
#include "common/secure_string.h"
#include "fido/device_identity.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/open_device.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

// What libfido2 read from the key may leave out any field; a credential
// without an id could be neither told apart nor deleted.
bool hasId(const fido_cred* cred)
{
    return cred != nullptr && fido_cred_id_ptr(cred) != nullptr && fido_cred_id_len(cred) > 0;
}

// libfido2 asks for a relying party's credentials by the SHA-256 of the id it
// holds, a C string: an id that came with a zero byte in it is held cut
// short, and its hash would ask about another relying party, or none. Such a
// relying party is left out, as one without an id is, and the others are
// listed; so is one whose id the key did not send.
bool canBeAskedAbout(const fido_credman_rp_t* relyingParties, std::size_t index)
{
    const char* const rpId = fido_credman_rp_id(relyingParties, index);
    if (rpId == nullptr) {
        traceFailure("fido_credman_rp_id: relying party ", index, " has no id; its credentials are left out");
        return false;
    }
    // A key that sent no hash of its own leaves nothing to compare.
    if (fido_credman_rp_id_hash_len(relyingParties, index) != SHA256_DIGEST_LENGTH)
        return true;
    unsigned char idHash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(rpId), std::strlen(rpId), idHash);
    if (std::memcmp(idHash, fido_credman_rp_id_hash_ptr(relyingParties, index), sizeof idHash) == 0)
        return true;
    traceFailure("relying party ", index, " (\"", rpId,
                 "\"): its id hash is not that of its id, which holds a zero byte or was changed; its credentials "
                 "are left out");
    return false;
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
    fido_dev_t* const key = handle.get();
    if (const int rv = callWhileBusy(key, deadline,
                                     [&] {
                                         return fido_credman_get_dev_rp(key, relyingParties.get(),
                                                                        SecureString(pin).c_str());
                                     });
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
        if (!canBeAskedAbout(relyingParties.get(), i))
            continue;
        const char* const rpId = fido_credman_rp_id(relyingParties.get(), i);
        const int rv = callWhileBusy(key, deadline, [&] {
            return fido_credman_get_dev_rk(key, rpId, residentKeys.get(), SecureString(pin).c_str());
        });
        if (rv == FIDO_ERR_NO_CREDENTIALS) {
            // The key listed the relying party, then has nothing for it.
            traceFailure("fido_credman_get_dev_rk: the key has no credentials of \"", rpId, "\", which it listed");
            continue;
        }
        if (rv != FIDO_OK)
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
