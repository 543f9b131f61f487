#pragma once

#include <sstream>

// The trace hook. Every state entry and exit, the machine's own start and
// stop, and every failure with its cause report here. The messages are
// discarded, unless the program was built with the option PLOVRIN_TRACE:
// then each goes to standard error on a line of its own. No message holds the
// PIN: the failures are reported by the names of the calls and the libraries'
// own names of their results.
void debugPrint(const char* message);

// Whether the trace is written anywhere: then libfido2's own step-by-step log
// goes to it too.
bool isTraceOn() noexcept;

// Reports a failure to the trace hook as one message, "failure: " followed by
// the parts.
template <class... Parts>
void traceFailure(const Parts&... parts)
{
    std::ostringstream message;
    message << "failure: ";
    (message << ... << parts);
    debugPrint(message.str().c_str());
}
