#include "common/debug_print.h"

#include <cstdio>

#ifdef PLOVRIN_TRACE
// Unbuffered, and apart from the dialogue on standard output.
void debugPrint(const char* message)
{
    std::fprintf(stderr, "plovrin-credman: %s\n", message);
}
#else
void debugPrint(const char* /*message*/) {}
#endif
