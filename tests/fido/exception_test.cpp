/*
 * Checks how failures of the FIDO layer turn into exceptions: which class a libfido2 result code
 * selects, how the message is put together, and what happens when a second failure comes while the
 * first is on its way. The tables pair a throwing call with the class and text expected, and
 * catchFidoException turns what was raised into values that can be compared. Relations between the
 * classes are checked at compile time. The last test redirects std::cerr to see a failure that is
 * reported and not thrown.
 */
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>

#include <fido.h>
#include <gtest/gtest.h>

#include "common/scope_guard.h"
#include "fido/exception.h"

namespace {

// A handler of Fido::Exception catches every failure of the layer, and a
// queued or rethrown copy keeps its message.
template <class... Classes>
constexpr bool allFidoExceptions =
    (... && (std::is_base_of_v<Fido::Exception, Classes> && std::is_copy_constructible_v<Classes>));
// The list is kept by hand, so a new exception class is checked only once it is added here.
static_assert(allFidoExceptions<Fido::Exception, Fido::InterfaceException, Fido::DeviceGoneException,
                                Fido::PinInvalidException, Fido::PinBlockedException, Fido::AuthBlockedException,
                                Fido::PinNotSetException, Fido::UserActionTimeoutException>);
// Lets a general handler for std::exception catch these failures as well.
static_assert(std::is_base_of_v<std::exception, Fido::Exception>);

// Holds copies, because the exception object is gone once its handler ends. type_index is used
// since a type_info itself cannot be copied.
struct Caught {
    std::type_index type;
    std::string message;
};

// Runs `thrower` and reports the dynamic class and message of the
// Fido::Exception it raised.
Caught catchFidoException(const std::function<void()>& thrower)
{
    // An exception outside the Fido::Exception family is not caught here; it passes on and fails
    // the test.
    try {
        thrower();
    } catch (const Fido::Exception& error) {
        // Caught by reference, so typeid gives the class that was thrown and not the base named in
        // the handler.
        return {typeid(error), error.what()};
    }
    ADD_FAILURE() << "nothing was thrown";
    // No exception has the type void, so the comparison of the type in the calling test fails as
    // well.
    return {typeid(void), ""};
}

// Captures what is written to std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture()
        : previous(std::cerr.rdbuf(captured.rdbuf()))
    {
    }
    // The old buffer must be back before captured is destroyed, or std::cerr would go on writing
    // into a buffer that no longer exists.
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    std::string text() const { return captured.str(); }

private:
    // Must stay declared before previous, whose initializer already passes this stream's buffer to
    // std::cerr.
    std::ostringstream captured;
    std::streambuf* previous;
};

struct RvCase {
    const char* source;
    int rv;
    std::type_index type;
    const char* message;
};

// Callers choose their reaction by class, so each code with a class of its own is checked beside
// close neighbours that must stay plain Fido::Exception. FIDO_ERR_PIN_AUTH_BLOCKED, for example,
// has its own class, but FIDO_ERR_PIN_AUTH_INVALID has none.
TEST(FidoExceptionTest, ResultCodesChooseTheClassAndTheLibraryName)
{
    const RvCase cases[] = {
        {"fido_credman_get_dev_rk", FIDO_ERR_USER_ACTION_TIMEOUT, typeid(Fido::UserActionTimeoutException),
         "fido_credman_get_dev_rk: FIDO_ERR_USER_ACTION_TIMEOUT"},
        {"fido_credman_get_dev_rp", FIDO_ERR_PIN_INVALID, typeid(Fido::PinInvalidException),
         "fido_credman_get_dev_rp: FIDO_ERR_PIN_INVALID"},
        {"fido_credman_del_dev_rk", FIDO_ERR_PIN_BLOCKED, typeid(Fido::PinBlockedException),
         "fido_credman_del_dev_rk: FIDO_ERR_PIN_BLOCKED"},
        {"fido_credman_get_dev_rp", FIDO_ERR_PIN_AUTH_BLOCKED, typeid(Fido::AuthBlockedException),
         "fido_credman_get_dev_rp: FIDO_ERR_PIN_AUTH_BLOCKED"},
        {"fido_dev_get_retry_count", FIDO_ERR_PIN_NOT_SET, typeid(Fido::PinNotSetException),
         "fido_dev_get_retry_count: FIDO_ERR_PIN_NOT_SET"},
        // The neighbours of the PIN codes stay with the base class.
        {"fido_credman_get_dev_rp", FIDO_ERR_NOT_ALLOWED, typeid(Fido::Exception),
         "fido_credman_get_dev_rp: FIDO_ERR_NOT_ALLOWED"},
        {"fido_credman_get_dev_rp", FIDO_ERR_PIN_AUTH_INVALID, typeid(Fido::Exception),
         "fido_credman_get_dev_rp: FIDO_ERR_PIN_AUTH_INVALID"},
        {"fido_credman_get_dev_rp", FIDO_ERR_PIN_REQUIRED, typeid(Fido::Exception),
         "fido_credman_get_dev_rp: FIDO_ERR_PIN_REQUIRED"},
        // The library's own negative codes: a key that does not take or give
        // a message (pulled out, or silent past the time limit) has gone.
        {"fido_dev_open_with_info", FIDO_ERR_TX, typeid(Fido::DeviceGoneException),
         "fido_dev_open_with_info: FIDO_ERR_TX"},
        {"fido_credman_get_dev_rk", FIDO_ERR_RX, typeid(Fido::DeviceGoneException),
         "fido_credman_get_dev_rk: FIDO_ERR_RX"},
        {"fido_dev_get_cbor_info", FIDO_ERR_RX_INVALID_CBOR, typeid(Fido::Exception),
         "fido_dev_get_cbor_info: FIDO_ERR_RX_INVALID_CBOR"},
        {"fido_dev_info_manifest", FIDO_ERR_INTERNAL, typeid(Fido::Exception),
         "fido_dev_info_manifest: FIDO_ERR_INTERNAL"},
    };
    for (const RvCase& expected : cases) {
        SCOPED_TRACE(expected.message);
        const Caught caught = catchFidoException([&] { Fido::throwRvException(expected.source, expected.rv); });
        // Compared for the exact class; a derived class where the base is expected would fail.
        EXPECT_EQ(caught.type, expected.type);
        EXPECT_EQ(caught.message, expected.message);
    }
}

TEST(FidoExceptionTest, MessagesJoinSourceAndReason)
{
    struct MessageCase {
        std::function<void()> thrower;
        const char* message;
    };
    // InterfaceException takes either a number, printed in decimal (0x6A82 becomes 27266), or a
    // text. The numbers 0 and 0xFFFF are the ends of the range of a two-byte status word.
    const MessageCase cases[] = {
        {[] { throw Fido::Exception("fido_dev_info_new", "unable to allocate memory"); },
         "fido_dev_info_new: unable to allocate memory"},
        {[] { throw Fido::InterfaceException(0x6A82); }, "interface error: 27266"},
        {[] { throw Fido::InterfaceException(0); }, "interface error: 0"},
        {[] { throw Fido::InterfaceException(0xFFFF); }, "interface error: 65535"},
        {[] { throw Fido::InterfaceException("Transmit error"); }, "interface error: Transmit error"},
        {[] { throw Fido::InterfaceException(std::string()); }, "interface error: "},
    };
    for (const MessageCase& expected : cases) {
        SCOPED_TRACE(expected.message);
        EXPECT_EQ(catchFidoException(expected.thrower).message, expected.message);
    }
}

TEST(FidoExceptionTest, AFailingCloseDuringAPinFailureIsOnlyReported)
{
    // Made before the throw and alive until the end of the test, so it catches what is written
    // while the stack unwinds.
    const CerrCapture cerr;
    const Caught caught = catchFidoException([] {
        // The guard is set up first, so its action runs while the PIN failure below is unwinding
        // the stack. An exception leaving a destructor at that moment would end the program
        // through std::terminate, so the guard has to catch it and write its message to std::cerr.
        ScopeExitAction close([] { Fido::throwRvException("fido_dev_close", FIDO_ERR_TX); });
        Fido::throwRvException("fido_credman_get_dev_rp", FIDO_ERR_PIN_INVALID);
    });
    EXPECT_EQ(caught.type, std::type_index(typeid(Fido::PinInvalidException)));
    // The caller sees the first failure with its class and message untouched by the second.
    EXPECT_EQ(caught.message, "fido_credman_get_dev_rp: FIDO_ERR_PIN_INVALID");
    EXPECT_EQ(cerr.text(), "fido_dev_close: FIDO_ERR_TX\n");
}

} // namespace
