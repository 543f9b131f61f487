#pragma once

#include <chrono>

#include <fido.h>

#include "common/deadline.h"
#include "fido/exception.h"
#include "fido/key_io.h"

namespace Fido {

// How long the user waits for each thing the FIDO layer does, however many
// commands it takes and however slowly the key answers each: every library
// call and every vendor exchange made for it gets what is left of one
// deadline. A key that is still sending keep-alives, or has stopped
// answering, when the time runs out is taken for a key that has gone.

// One key's part of the first screen: opening it (INIT, getInfo), its
// authenticator information, its PIN state and its serial number (the vendor
// channel's INIT and command). A real key answers each within tens of
// milliseconds, a token behind a slow reader within a few hundred; a key that
// overruns this is left out of the list, as a silent key is.
inline constexpr std::chrono::milliseconds keyListingLimit{2000};

// The PIN state of the chosen key before its PIN is asked for, or its retry
// counter after a wrong PIN: an open and one or two short commands.
inline constexpr std::chrono::milliseconds keyQueryLimit{2000};

// Deleting a credential: the identity check (the serial number, an open and
// getInfo), then getKeyAgreement, the PIN token (an ECDH and a PIN hash check
// on the key, about a tenth of a second) and the deletion itself.
inline constexpr std::chrono::milliseconds pinCommandLimit{10000};

// Listing the credentials: the identity check, then the relying parties and
// the credentials of each with the PIN (a key agreement, a PIN token and one
// command per relying party or credential, each of which a real key answers
// within tens of milliseconds). A key holds at most a few hundred
// discoverable credentials; this covers a full key at a tenth of a second a
// command.
inline constexpr std::chrono::milliseconds credentialListingLimit{30000};

// Gives the next library call on `device` what is left before `deadline`,
// and holds the reads of an open device to that deadline itself: libfido2
// counts only the time its reads and writes take. Throws DeviceGoneException
// when nothing is left: the key has kept the user waiting for as long as the
// operation may take.
inline void setTimeLimit(fido_dev_t* device, const Deadline& deadline)
{
    const std::chrono::milliseconds left = deadline.remaining();
    if (left.count() <= 0)
        throw DeviceGoneException("time limit", "the key did not finish answering in time");
    fido_dev_set_timeout(device, static_cast<int>(left.count()));
    if (fido_dev_io_handle(device) != nullptr)
        keyIoOf(device).setDeadline(deadline);
}

} // namespace Fido
