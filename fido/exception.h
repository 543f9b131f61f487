#pragma once

#include <exception>
#include <string>

namespace Fido {

// Root of every failure the FIDO device layer raises. The message reads
// "<source>: <reason>", where source names the failing library call or step.
class Exception : public std::exception {
public:
    Exception(std::string source, std::string reason);

    const char* what() const noexcept override;

private:
    std::string message_;
};

// The vendor exchange that reads a key's serial number failed.
class InterfaceException : public Exception {
public:
    explicit InterfaceException(unsigned short statusWord);
    explicit InterfaceException(std::string text);
};

// The listed key can no longer be reached where it was listed: it was pulled
// out, another key answers there now, or it let a time limit run out. The
// enumeration leaves such a key out; everywhere else it fails the operation
// like any other failure.
class DeviceGoneException : public Exception {
public:
    using Exception::Exception;
};

// The key opens, but speaks no CTAP2 (a U2F-only key): the tool cannot
// manage its credentials, and the enumeration leaves it out.
class NotFido2Exception : public Exception {
public:
    using Exception::Exception;
};

// The PIN conditions a caller tells apart by class; only throwRvException
// raises them.
class PinInvalidException : public Exception {
public:
    using Exception::Exception;
};

class PinBlockedException : public Exception {
public:
    using Exception::Exception;
};

class AuthBlockedException : public Exception {
public:
    using Exception::Exception;
};

class PinNotSetException : public Exception {
public:
    using Exception::Exception;
};

class UserActionTimeoutException : public Exception {
public:
    using Exception::Exception;
};

// Throws the exception that stands for the libfido2 result `rv` of the call
// named `source`; the reason is libfido2's own name of the result. A failure
// to send or to receive in time means the key has gone.
[[noreturn]] void throwRvException(std::string source, int rv);

} // namespace Fido
