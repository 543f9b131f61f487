#pragma once

#include <fido.h>

namespace Fido {

// libfido2's I/O functions for the hidraw node of a USB key: libfido2 frames
// CTAPHID itself and calls these for each 64-byte report. They are
// libfido2's own Linux ones in substance (the node opened read-write, a
// character device, an advisory lock against other libfido2 programs), with
// two differences: no read waits past the deadline of the operation under way
// (KeyIo), and a request the key answers CHANNEL_BUSY is noted, so that the
// caller may send it again once the key has answered the program that keeps
// it busy.
extern const fido_dev_io_t hidKeyIo;

} // namespace Fido
