#pragma once

#include <string>
#include <string_view>

#include <fido.h>

namespace Fido {

// libfido2's I/O and transport functions for a FIDO token behind a PC/SC
// reader. libfido2 hands a transport nothing at its open but a path, so the
// path of a token's handle (tokenOpenPath) names both the reader's slot,
// "pcsc://slotN" (N: its position in the service's reader list), and the
// reader the token was listed in. Each open reaches the card afresh: only when
// the reader at that slot is still the listed one and its card's
// answer-to-reset the maker's is anything sent to the card; otherwise the
// open fails, as for a token that was pulled out. A card removed meanwhile
// fails the call, and the device must be opened again.
extern const fido_dev_io_t pcscIo;
extern const fido_dev_transport_t pcscTransport;

// The path to open the token in the reader `readerName`, listed at the slot
// `slotPath` ("pcsc://slotN") names.
std::string tokenOpenPath(std::string_view slotPath, const std::string& readerName);

} // namespace Fido
