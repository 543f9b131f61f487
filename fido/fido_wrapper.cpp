#include "fido/fido_wrapper.h"

#include <string>

#include <fido.h>

#include "common/debug_print.h"
#include "vendor/hid_interface.h"

namespace Fido {

namespace {

// One line of libfido2's log, which ends it with a line break, into the
// trace. libfido2 logs the frames it sends and receives: the PIN travels in
// them only as its hash, encrypted with a key agreed for that one command.
void traceLibraryLine(const char* line)
{
    std::string text = line != nullptr ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    debugPrint(("libfido2: " + text).c_str());
}

} // namespace

// Neither start can be usefully reported: a library that did not start shows
// up as keys that cannot be found.
FidoWrapper::FidoWrapper()
{
    if (isTraceOn()) {
        fido_init(FIDO_DEBUG);
        fido_set_log_handler(&traceLibraryLine);
    } else {
        fido_init(0);
    }
    static_cast<void>(HidInterface::init());
}

FidoWrapper::~FidoWrapper()
{
    static_cast<void>(HidInterface::deinit());
}

} // namespace Fido
