#pragma once

#include <string>

#include <fido.h>

namespace Fido {

// libfido2's I/O and transport functions for a FIDO token behind a PC/SC
// reader, for device paths "pcsc://slotN" (N: the reader's position in the
// service's reader list). Each open reaches the card afresh, by the name of
// the reader at that slot then; a card removed meanwhile fails the call, and
// the device must be opened again.
extern const fido_dev_io_t pcscIo;
extern const fido_dev_transport_t pcscTransport;

// The name of the reader that `device`, opened through the functions above,
// talks to.
const std::string& connectedReaderOf(fido_dev_t* device);

} // namespace Fido
