#pragma once

// Trace hook of the state machine: every state entry and exit, and the
// machine's own start and stop, report here. The messages are discarded.
void debugPrint(const char* message);
