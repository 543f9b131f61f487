// A Fido::Credential: its data copied out of libfido2, and its deletion.
#include <string_view>
#include <vector>

#include <fido/credman.h>

#include "common/credential.h"
#include "common/deadline.h"
#include "common/device.h"
#include "common/secure_string.h"
#include "fido/device_identity.h"
#include "fido/exception.h"
#include "fido/library_text.h"
#include "fido/open_device.h"
#include "fido/time_limits.h"

namespace Fido {

namespace {

std::vector<unsigned char> credentialIdOf(const fido_cred* cred)
{
    const unsigned char* const id = fido_cred_id_ptr(cred);
    return std::vector<unsigned char>(id, id + fido_cred_id_len(cred));
}

} // namespace

Credential::Credential(const fido_cred* cred, const char* rpId, Device& device)
    : device(device)
    , info{credentialIdOf(cred), rpId, copyLibraryText(fido_cred_user_name(cred)),
           copyLibraryText(fido_cred_display_name(cred))}
{
}

// Within one deadline, the identity check included. The PIN reaches libfido2
// as a NUL-terminated copy, wiped when the call has returned.
void Credential::deleteCredential(std::string_view pin) const
{
    const Deadline deadline(pinCommandLimit);
    const OpenedDevice opened = openListedKey(device.get(), deadline);
    fido_dev_t* const handle = device.get().handle.get();
    if (const int rv = callWhileBusy(handle, deadline,
                                     [&] {
                                         return fido_credman_del_dev_rk(handle, info.credentialId.data(),
                                                                        info.credentialId.size(),
                                                                        SecureString(pin).c_str());
                                     });
        rv != FIDO_OK)
        throwRvException("fido_credman_del_dev_rk", rv);
}

} // namespace Fido
