#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fido.h>

namespace Fido {

class Device;

// A resident credential as listed from a key. It holds no library object; it
// refers to the key it came from, which must outlive it.
class Credential {
public:
    struct CredentialInfo {
        std::vector<unsigned char> credentialId;
        std::string rpId;
        std::string userName;    // empty when the key reports none
        std::string displayName; // empty when the key reports none
    };

    // Copies the credential's data out of the library's object.
    Credential(const fido_cred* cred, const char* rpId, Device& device);

    void deleteCredential(std::string_view pin) const;

    std::reference_wrapper<Device> device;
    CredentialInfo info;
};

} // namespace Fido
