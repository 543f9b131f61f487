// The number of file descriptors the process holds, to show that channels
// give back what they open.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

inline std::size_t countOpenDescriptors()
{
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}
