#pragma once

#include <cstddef>
#include <limits>
#include <new>

#include "common/memory_wipe.h"

// A stateless allocator that overwrites every block with random bytes before
// giving it back, so released memory keeps nothing of what it held.
template <class T>
class AllocatorWithRandom {
public:
    using value_type = T;

    AllocatorWithRandom() noexcept = default;
    template <class U>
    AllocatorWithRandom(const AllocatorWithRandom<U>&) noexcept // NOLINT: rebinding is implicit
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* block, std::size_t count) noexcept
    {
        wipeMemory(block, count * sizeof(T));
        ::operator delete(block, count * sizeof(T));
    }
};

template <class T, class U>
bool operator==(const AllocatorWithRandom<T>&, const AllocatorWithRandom<U>&) noexcept
{
    return true;
}

template <class T, class U>
bool operator!=(const AllocatorWithRandom<T>&, const AllocatorWithRandom<U>&) noexcept
{
    return false;
}
