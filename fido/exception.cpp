/*
 * Builds the exceptions of the FIDO layer and picks their class from libfido2's results. Derived
 * classes construct through Exception, which joins the message and traces it, so a failure is
 * traced when built, even if a caller then swallows it. Callers choose their reaction by class,
 * not by text.
 */
#include "fido/exception.h"

#include <utility>

#include <fido.h>

#include "common/debug_print.h"

namespace Fido {

Exception::Exception(std::string source, std::string reason)
    : message_(std::move(source) + ": " + std::move(reason))
{
    traceFailure(message_);
}

// The pointer is valid only while this exception object lives.
const char* Exception::what() const noexcept
{
    return message_.c_str();
}

// "interface error" as the source gives the message "interface error: <text>".
InterfaceException::InterfaceException(unsigned short statusWord)
    : Exception("interface error", std::to_string(statusWord))
{
}

InterfaceException::InterfaceException(std::string text)
    : Exception("interface error", std::move(text))
{
}

void throwRvException(std::string source, int rv)
{
    std::string reason = fido_strerr(rv);
    switch (rv) {
    case FIDO_ERR_USER_ACTION_TIMEOUT:
        throw UserActionTimeoutException(std::move(source), std::move(reason));
    case FIDO_ERR_PIN_INVALID:
        throw PinInvalidException(std::move(source), std::move(reason));
    case FIDO_ERR_PIN_BLOCKED:
        throw PinBlockedException(std::move(source), std::move(reason));
    case FIDO_ERR_PIN_AUTH_BLOCKED:
        throw AuthBlockedException(std::move(source), std::move(reason));
    case FIDO_ERR_PIN_NOT_SET:
        throw PinNotSetException(std::move(source), std::move(reason));
    // probeKey leaves a key out for this class, whereas a plain Exception that reaches it ends the
    // enumeration.
    case FIDO_ERR_TX:
    case FIDO_ERR_RX:
        throw DeviceGoneException(std::move(source), std::move(reason));
    // Even FIDO_OK would throw here, so callers test rv first.
    default:
        throw Exception(std::move(source), std::move(reason));
    }
}

} // namespace Fido
