#pragma once

#include <cstddef>
#include <cstdio>

// The search of the program's live memory (see watch.h). Each search walks
// /proc/self/maps and searches every readable, writable private mapping for
// the watched PINs: heap, stacks, anonymous mappings, the data segments of the
// program and its libraries; of each, the pages that were ever written
// (/proc/self/pagemap tells). Left out are the watch's own memory (its loaded
// segments and the mapping of the masked PINs) and mappings of 1 GiB or more,
// which are a sanitizer's shadow memory and reserved address space, not data.
// Each search also notes whether the process is dumpable and how large a core
// file it may write. Report fields:
//   liveSearches          searches made
//   liveMappingsSearched  mappings searched, over all searches
//   liveBytesSearched     bytes searched by kind: stack, heap, anonymous,
//                         file (data segments), other (named anonymous)
//   liveBytesUntouched    bytes of pages left out as never touched
//   liveMappingsTooLarge  mappings left out for their size
//   mapsTruncated         whether /proc/self/maps was longer than the watch reads
//   livePinsFound         PINs found
//   liveFinds             the first finds: PIN (its index in the list),
//                         mapping, offset in the mapping, search number
//   dumpable              the highest PR_GET_DUMPABLE seen at a search
//   coreLimitSoft, coreLimitHard  the highest RLIMIT_CORE seen at a search
namespace pin_watch {

// The searches run when the program writes `marker` (none without one).
void startLiveSearches(const char* marker) noexcept;

// Everything the program writes through stdio's fwrite.
void noteProgramOutput(const void* data, std::size_t size) noexcept;

// Writes the report fields, without the braces around them.
void writeLiveMemoryReport(std::FILE* file) noexcept;

} // namespace pin_watch
