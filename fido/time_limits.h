#pragma once

#include <chrono>

#include <fido.h>

namespace Fido {

// How long one libfido2 call may take, however many commands it sends. A key
// that is still sending keep-alives, or has stopped answering, when its call's
// time runs out is taken for a key that has gone.

// Opening a key (INIT, then getInfo), reading its authenticator information or
// its PIN retry counter: a real key answers each of these within tens of
// milliseconds, a token behind a slow reader within a few hundred. The limit
// keeps the first screen within a few seconds whatever is attached, and still
// leaves a key that is slow to wake up ten times what it needs.
inline constexpr std::chrono::milliseconds keyQueryLimit{2000};

// Deleting a credential: getKeyAgreement, the PIN token (an ECDH and a PIN
// hash check on the key, about a tenth of a second) and the deletion itself.
inline constexpr std::chrono::milliseconds pinCommandLimit{10000};

// Listing the relying parties, or the credentials of one of them: the PIN
// token, then one command per relying party or credential, each of which a
// real key answers in well under a second (tens of milliseconds). A key holds
// at most a few hundred discoverable credentials, so this covers a full key
// even at a tenth of a second a command.
inline constexpr std::chrono::milliseconds credentialListingLimit{30000};

// Gives the calls that follow on `device` at most `limit` each.
inline void setTimeLimit(fido_dev_t* device, std::chrono::milliseconds limit) noexcept
{
    fido_dev_set_timeout(device, static_cast<int>(limit.count()));
}

} // namespace Fido
