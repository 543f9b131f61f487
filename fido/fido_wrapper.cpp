#include "fido/fido_wrapper.h"

#include <fido.h>

#include "vendor/hid_interface.h"

namespace Fido {

// Neither start can be usefully reported: a library that did not start shows
// up as keys that cannot be found.
FidoWrapper::FidoWrapper()
{
    fido_init(0);
    static_cast<void>(HidInterface::init());
}

FidoWrapper::~FidoWrapper()
{
    static_cast<void>(HidInterface::deinit());
}

} // namespace Fido
