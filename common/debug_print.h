#pragma once

#include <sstream>

// The trace: every state the dialogue enters and leaves, the machine's own
// start and stop, every wait for another program, and every failure with its
// cause. It goes to standard error, a line each, when FIDO_DEBUG is set in the
// environment (libfido2's own switch, which turns libfido2's step-by-step log
// on as well: its lines join the trace), and nowhere otherwise, at no more
// cost than the test of that switch. No message holds the PIN: failures are
// reported by the names of the calls and the libraries' own names of their
// results, exchanges with a key by their lengths and status words.
void debugPrint(const char* message);

// Whether the trace is written: FIDO_DEBUG was set when the program started.
bool isTraceOn() noexcept;

// Writes one trace line made of the parts, when the trace is on.
template <class... Parts>
void traceLine(const Parts&... parts)
{
    if (!isTraceOn())
        return;
    std::ostringstream message;
    (message << ... << parts);
    debugPrint(message.str().c_str());
}

// Reports a failure as one trace line, "failure: " followed by the parts.
template <class... Parts>
void traceFailure(const Parts&... parts)
{
    traceLine("failure: ", parts...);
}
