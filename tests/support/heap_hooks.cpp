// The program's operator new and delete, replaced so that every block given
// back passes by heap_watch::inspectReleasedBlock. Each block carries its
// requested size in a header in front of it: unsized deletes are inspected
// whole as well, and sized ones can be checked against it. Every form is
// replaced, nothrow and array ones included, so that a sanitizer runtime never
// pairs its own operator new with our free. The aligned forms are not
// replaced; the library's own pair serves them.
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#include "heap_hooks.h"

namespace {

// Keeps the block behind it aligned as malloc's own blocks are.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::size_t size;
};

void* allocateBlock(std::size_t size) noexcept
{
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader))
        return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr)
        return nullptr;
    header->size = size;
    return header + 1;
}

void* allocateOrThrow(std::size_t size)
{
    if (void* block = allocateBlock(size))
        return block;
    throw std::bad_alloc();
}

void releaseBlock(void* block, std::size_t statedSize) noexcept
{
    if (block == nullptr)
        return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    heap_watch::inspectReleasedBlock(block, header->size, statedSize);
    std::free(header);
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateBlock(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateBlock(size); }

void operator delete(void* block) noexcept { releaseBlock(block, 0); }
void operator delete[](void* block) noexcept { releaseBlock(block, 0); }
void operator delete(void* block, std::size_t size) noexcept { releaseBlock(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { releaseBlock(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { releaseBlock(block, 0); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { releaseBlock(block, 0); }
