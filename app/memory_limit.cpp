/*
 * Lowers the process's RLIMIT_DATA to processDataLimit, never raising a limit already in force.
 */
#include "app/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOVRIN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLOVRIN_ADDRESS_SANITIZER 1
#endif

void limitProcessMemory() noexcept
{
#ifndef PLOVRIN_ADDRESS_SANITIZER
    rlimit limit{};
    if (getrlimit(RLIMIT_DATA, &limit) != 0)
        return;
    const rlim_t ceiling = processDataLimit;
    // With the 64 MiB ceiling, a limit of 32 MiB stays and an unlimited one becomes 64 MiB.
    limit.rlim_cur = std::min(limit.rlim_cur, ceiling);
    limit.rlim_max = std::min(limit.rlim_max, ceiling);
    setrlimit(RLIMIT_DATA, &limit);
#endif
}
