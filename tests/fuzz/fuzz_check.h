#pragma once

#include <cstdio>
#include <cstdlib>

// The oracle of a fuzz target: a broken expectation ends the run as a crash
// does, so that libFuzzer keeps the input and a replay fails.
#define FUZZ_EXPECT(condition)                                                                         \
    do {                                                                                               \
        if (!(condition)) {                                                                            \
            std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                              \
        }                                                                                              \
    } while (false)
