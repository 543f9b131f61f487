// The entry points a program may open a file through, one per hook.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

extern "C" int __open_2(const char* path, int flags);

struct OpenVariant {
    const char* name;
    int (*open)(const char* path, int flags);
};

inline const std::vector<OpenVariant> openVariants{
    {"open", [](const char* path, int flags) { return ::open(path, flags); }},
    {"open64", [](const char* path, int flags) { return ::open64(path, flags); }},
    {"openat", [](const char* path, int flags) { return ::openat(AT_FDCWD, path, flags); }},
    {"__open_2", [](const char* path, int flags) { return ::__open_2(path, flags); }},
};
