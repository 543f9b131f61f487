#include "common/debug_print.h"

#include <cstdio>

#include "common/visible_text.h"

#ifdef PLOVRIN_TRACE
// Unbuffered, and apart from the dialogue on standard output. Messages carry
// names from keys and readers, shown as the screens show them.
void debugPrint(const char* message)
{
    std::fprintf(stderr, "plovrin-credman: %s\n", visibleText(message).c_str());
}

bool isTraceOn() noexcept
{
    return true;
}
#else
void debugPrint(const char* /*message*/) {}

bool isTraceOn() noexcept
{
    return false;
}
#endif
