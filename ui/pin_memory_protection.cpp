/*
 * Sets up the process before input; setvbuf must precede any other operation on stdin.
 */
#include "ui/pin_memory_protection.h"

#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

void protectPinMemory() noexcept
{
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
