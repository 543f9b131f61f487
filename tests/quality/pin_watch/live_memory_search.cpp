/*
 * Searches the process's own writable private memory for watched PINs whenever the program prints
 * a marker text, and reports the result as JSON. startLiveSearches() stores the marker; until it
 * has, noteProgramOutput() starts no search. A search notes the core dump settings, reads
 * /proc/self/maps into a buffer, and goes through the mappings one by one, skipping pages that
 * were never touched. Counts and finds gather over all searches in one static object, which
 * writeLiveMemoryReport() prints. The buffers are static too, so that the watch does not find its
 * own copies.
 */
#include "live_memory_search.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "report_text.h"
#include "watch.h"
#include "watched_pins.h"

namespace pin_watch {

namespace {

constexpr std::size_t maxMarkerLength = 256;
constexpr std::size_t maxMapsLength = 1 << 20;
constexpr std::size_t maxRecordedFinds = 16;
constexpr std::size_t maxOwnSegments = 16;
constexpr std::size_t pageMapBatch = 512; // entries of /proc/self/pagemap read at once
// Larger mappings are a sanitizer's shadow memory or reserved address space.
constexpr std::uintptr_t largestSearchedMapping = std::uintptr_t{1} << 30;

enum MappingKind { Stack, Heap, Anonymous, File, Other, kindCount };
constexpr const char* kindNames[kindCount] = {"stack", "heap", "anonymous", "file", "other"};

// Half-open: `end` is the first address past the range, so ranges that merely touch do not
// overlap.
struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// The offset counts from the start of the mapping, and `search` is 1 for the first search. The
// mapping's name is copied because the next search overwrites the maps text it comes from.
struct LiveFind {
    std::size_t pin;
    std::size_t offset;
    unsigned long search;
    char mapping[256];
};

// What the searches found, and the watch's own buffers; all of it in the
// watch's own segments, which the searches leave out.
struct LiveSearches {
    char marker[maxMarkerLength];
    std::size_t markerLength;
    char maps[maxMapsLength];
    std::uint64_t pageMap[pageMapBatch];
    Range ownSegments[maxOwnSegments];
    std::size_t ownSegmentCount;
    unsigned long searches;
    unsigned long mappingsSearched;
    unsigned long long bytesSearched[kindCount];
    unsigned long long bytesUntouched;
    unsigned long mappingsTooLarge;
    bool mapsTruncated;
    unsigned long pinsFound;
    LiveFind finds[maxRecordedFinds];
    std::size_t findCount;
    int dumpable;
    unsigned long long coreLimitSoft;
    unsigned long long coreLimitHard;
};

// Static, so it starts as zeros: no marker, no own segments noted, no searches. Its address also
// tells noteOwnSegments() which loaded object is the watch.
LiveSearches live;

// The loaded segments of this library: the object that holds `live`.
int noteOwnSegments(dl_phdr_info* object, std::size_t, void*)
{
    // The object is identified in a first pass, because segments that come before the one holding
    // `live` have to be noted as well.
    const auto self = reinterpret_cast<std::uintptr_t>(&live);
    bool isSelf = false;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        const std::uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && self >= begin && self < begin + segment.p_memsz)
            isSelf = true;
    }
    if (!isSelf)
        return 0;
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < object->dlpi_phnum && live.ownSegmentCount < maxOwnSegments; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const std::uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
        // Widened to whole pages, as mappings are listed in pages: with 4096-byte pages, 0x3e10 to
        // 0x5020 becomes 0x3000 to 0x6000.
        live.ownSegments[live.ownSegmentCount++] = {begin & ~(pageSize - 1),
                                                    (begin + segment.p_memsz + pageSize - 1) & ~(pageSize - 1)};
    }
    // A nonzero result ends dl_iterate_phdr(), since no other object can hold `live`.
    return 1;
}

bool isOwnMemory(const Range& mapping)
{
    // A mapping that overlaps the PIN store even in part is left out whole; otherwise each search
    // would find the watch's own record of the PINs.
    if (overlapsPinStore(mapping.begin, mapping.end))
        return true;
    return std::any_of(live.ownSegments, live.ownSegments + live.ownSegmentCount, [&mapping](const Range& own) {
        return mapping.begin < own.end && own.begin < mapping.end;
    });
}

// Reads /proc/self/maps whole into live.maps, NUL-terminated.
bool readMaps()
{
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    std::size_t length = 0;
    // One read may return only part of the text, so reading goes on to the end of the file or
    // until just the byte for the NUL is left.
    for (ssize_t count; length + 1 < maxMapsLength &&
                        (count = read(maps, live.maps + length, maxMapsLength - 1 - length)) > 0;)
        length += static_cast<std::size_t>(count);
    char probe;
    // A full buffer alone does not show that text was lost; one more readable byte does. Once set,
    // the flag stays set for later searches.
    live.mapsTruncated = live.mapsTruncated || (length + 1 == maxMapsLength && read(maps, &probe, 1) > 0);
    close(maps);
    live.maps[length] = '\0';
    return true;
}

struct Mapping {
    Range range;
    bool readableWritablePrivate;
    const char* name; // up to the end of the line
    std::size_t nameLength;
};

// One line of /proc/self/maps: "begin-end perms offset device inode   name".
// Returns the start of the next line.
char* parseMapping(char* line, Mapping& mapping)
{
    char* end = std::strchr(line, '\n');
    if (end == nullptr)
        end = line + std::strlen(line);
    char* field = line;
    // strtoull() leaves `field` at the "-", then at the space after the end address; the steps of
    // one character lead on to the permissions.
    mapping.range.begin = std::strtoull(field, &field, 16);
    mapping.range.end = std::strtoull(field + 1, &field, 16);
    ++field;
    mapping.readableWritablePrivate = end - field >= 4 && field[0] == 'r' && field[1] == 'w' && field[3] == 'p';
    for (int skipped = 0; skipped < 4 && field < end; ++skipped) { // perms, offset, device, inode
        while (field < end && *field != ' ')
            ++field;
        while (field < end && *field == ' ')
            ++field;
    }
    // For a mapping without a name `field` has reached the end of the line, which makes the length
    // 0.
    mapping.name = field;
    mapping.nameLength = static_cast<std::size_t>(end - field);
    return *end == '\0' ? end : end + 1;
}

bool isNamed(const Mapping& mapping, const char* name)
{
    // The name runs on into the rest of the maps text without a NUL, so the lengths must agree
    // before the characters are compared.
    return mapping.nameLength == std::strlen(name) && std::strncmp(mapping.name, name, mapping.nameLength) == 0;
}

MappingKind kindOf(const Mapping& mapping)
{
    if (isNamed(mapping, "[stack]"))
        return Stack;
    if (isNamed(mapping, "[heap]"))
        return Heap;
    // Must come before the look at the first character, which for an empty name would be the line
    // break.
    if (mapping.nameLength == 0)
        return Anonymous;
    return mapping.name[0] == '/' ? File : Other;
}

void recordFind(const Mapping& mapping, const PinFound& found)
{
    // Counted even when the list is full, so the total stays right while only the first 16 finds
    // keep their details.
    ++live.pinsFound;
    if (live.findCount == maxRecordedFinds)
        return;
    LiveFind& find = live.finds[live.findCount++];
    find.pin = found.pin;
    find.offset = found.offset;
    find.search = live.searches;
    const std::size_t nameLength = std::min(mapping.nameLength, sizeof(find.mapping) - 1);
    std::memcpy(find.mapping, mapping.name, nameLength);
    find.mapping[nameLength] = '\0';
}

// Searches the memory from `begin` to `end`, which lies in `mapping`.
void searchRange(const Mapping& mapping, std::uintptr_t begin, std::uintptr_t end)
{
    live.bytesSearched[kindOf(mapping)] += end - begin;
    const auto* memory = reinterpret_cast<const void*>(begin);
    PinFound found{};
    // Going on one byte after each find also catches occurrences that overlap. The offset found is
    // relative to `begin`: 0x10 in a range that starts 0x2000 into the mapping is recorded as
    // 0x2010.
    for (std::size_t from = 0; findWatchedPin(memory, end - begin, from, found); from = found.offset + 1)
        recordFind(mapping, {found.pin, found.offset + (begin - mapping.range.begin)});
}

// Searches the pages of `mapping` that the program has touched: those present
// in memory or swapped out. A page never touched reads as zeros and holds no
// PIN; reading it would map it in, and a sanitizer's shadow memory is hundreds
// of megabytes of such pages. Without `pageMap` (/proc/self/pagemap) every
// page is searched.
void searchMapping(const Mapping& mapping, int pageMap)
{
    ++live.mappingsSearched;
    if (pageMap < 0) {
        searchRange(mapping, mapping.range.begin, mapping.range.end);
        return;
    }
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Bit 63 of a pagemap entry marks a page present in memory, bit 62 one that is swapped out.
    constexpr std::uint64_t presentOrSwapped = std::uint64_t{3} << 62;
    std::uintptr_t touchedSince = 0; // the start of the touched pages before `page`, or 0
    for (std::uintptr_t page = mapping.range.begin; page < mapping.range.end;) {
        const std::size_t count = std::min<std::uintptr_t>(pageMapBatch, (mapping.range.end - page) / pageSize);
        const auto entries = static_cast<ssize_t>(count * sizeof(std::uint64_t));
        // The file holds one 8-byte entry for each page of the address space: with 4096-byte
        // pages, address 0x7000 is page 7, at offset 56. After a failed or short read the whole
        // batch counts as touched, so it is searched rather than skipped.
        const bool known = pread(pageMap, live.pageMap, static_cast<std::size_t>(entries),
                                 static_cast<off_t>(page / pageSize * sizeof(std::uint64_t))) == entries;
        for (std::size_t i = 0; i < count; ++i, page += pageSize) {
            const bool touched = !known || (live.pageMap[i] & presentOrSwapped) != 0;
            // Neighbouring touched pages are joined into one range, across batches too, so that a
            // PIN lying over a page boundary is found.
            if (touched && touchedSince == 0)
                touchedSince = page;
            if (!touched && touchedSince != 0) {
                searchRange(mapping, touchedSince, page);
                touchedSince = 0;
            }
            if (!touched)
                live.bytesUntouched += pageSize;
        }
    }
    // Touched pages that reach the end of the mapping have no untouched page after them to close
    // the range.
    if (touchedSince != 0)
        searchRange(mapping, touchedSince, mapping.range.end);
}

// Keeps the least protection seen; a failed query counts as none (-1, the
// largest limit).
void noteProtection()
{
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_CORE, &core);
    const bool first = live.searches == 1;
    live.dumpable = first || dumpable < 0 ? dumpable : std::max(live.dumpable, dumpable);
    live.coreLimitSoft = first ? core.rlim_cur : std::max<unsigned long long>(live.coreLimitSoft, core.rlim_cur);
    live.coreLimitHard = first ? core.rlim_max : std::max<unsigned long long>(live.coreLimitHard, core.rlim_max);
}

void searchLiveMemory()
{
    // Must come before noteProtection(), which recognises the first search by a count of 1.
    ++live.searches;
    noteProtection();
    if (live.ownSegmentCount == 0)
        dl_iterate_phdr(noteOwnSegments, nullptr);
    if (!readMaps())
        return;
    const int pageMap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    for (char* line = live.maps; *line != '\0';) {
        Mapping mapping{};
        line = parseMapping(line, mapping);
        // `line` already points to the next mapping here, so skipping one cannot stall the loop.
        if (!mapping.readableWritablePrivate || isNamed(mapping, "[vvar]") || isNamed(mapping, "[vsyscall]") ||
            isOwnMemory(mapping.range))
            continue;
        // A mapping of exactly 1 GiB is already left out; the count lets the report show that
        // something was not searched.
        if (mapping.range.end - mapping.range.begin >= largestSearchedMapping) {
            ++live.mappingsTooLarge;
            continue;
        }
        searchMapping(mapping, pageMap);
    }
    if (pageMap >= 0)
        close(pageMap);
}

} // namespace

void startLiveSearches(const char* marker) noexcept
{
    // A marker of 256 characters or more is not taken, and the length stays as it was: 0 if none
    // was set, so no search starts.
    if (marker == nullptr || std::strlen(marker) >= sizeof(live.marker))
        return;
    live.markerLength = std::strlen(marker);
    std::memcpy(live.marker, marker, live.markerLength);
}

void noteProgramOutput(const void* data, std::size_t size) noexcept
{
    // The marker has to lie whole within one piece of output. The length is checked first because
    // memmem() finds an empty text everywhere.
    if (watching() && live.markerLength > 0 && memmem(data, size, live.marker, live.markerLength) != nullptr)
        searchLiveMemory();
}

// Writes members without braces around them, so the call belongs inside a JSON object that is
// already open. "livePinsFound" can exceed the number of entries in "liveFinds".
void writeLiveMemoryReport(std::FILE* file) noexcept
{
    std::fprintf(file, "\"liveSearches\": %lu, \"liveMappingsSearched\": %lu, \"liveBytesSearched\": {",
                 live.searches, live.mappingsSearched);
    for (int kind = 0; kind < kindCount; ++kind)
        std::fprintf(file, "%s\"%s\": %llu", kind == 0 ? "" : ", ", kindNames[kind], live.bytesSearched[kind]);
    std::fprintf(file,
                 "}, \"liveBytesUntouched\": %llu, \"liveMappingsTooLarge\": %lu, \"mapsTruncated\": %s, \"dumpable\": %d, "
                 "\"coreLimitSoft\": %llu, \"coreLimitHard\": %llu, \"livePinsFound\": %lu, \"liveFinds\": [",
                 live.bytesUntouched, live.mappingsTooLarge, live.mapsTruncated ? "true" : "false", live.dumpable, live.coreLimitSoft,
                 live.coreLimitHard, live.pinsFound);
    for (std::size_t i = 0; i < live.findCount; ++i) {
        const LiveFind& find = live.finds[i];
        std::fprintf(file, "%s{\"pin\": %zu, \"search\": %lu, \"offset\": %zu, \"mapping\": ", i == 0 ? "" : ", ",
                     find.pin, find.search, find.offset);
        writeJsonString(file, find.mapping[0] == '\0' ? "(anonymous)" : find.mapping);
        std::fputs("}", file);
    }
    std::fputs("]", file);
}

} // namespace pin_watch
