// The stdio call through which the program's screens go (std::cout is
// synchronised with stdio, and writes each text with fwrite): the live memory
// search starts from what the program writes, before it is written.
#include <cstddef>
#include <cstdio>

#include <dlfcn.h>

#include "live_memory_search.h"

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream)
{
    using Fwrite = std::size_t(const void*, std::size_t, std::size_t, std::FILE*);
    static auto* const real = reinterpret_cast<Fwrite*>(dlsym(RTLD_NEXT, "fwrite"));
    pin_watch::noteProgramOutput(data, size * count);
    return real(data, size, count, stream);
}
