#include "common/debug_print.h"

#include <cstdio>
#include <cstdlib>

#include "common/visible_text.h"

bool isTraceOn() noexcept
{
    static const bool on = std::getenv("FIDO_DEBUG") != nullptr;
    return on;
}

// Unbuffered, and apart from the dialogue on standard output. Messages carry
// names from keys and readers, shown as the screens show them.
void debugPrint(const char* message)
{
    if (isTraceOn())
        std::fprintf(stderr, "plovrin-credman: %s\n", visibleText(message).c_str());
}
