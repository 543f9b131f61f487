/*
 * Switches the watch on when the library is loaded and writes the report when its destructors run.
 * startWatching sets watchOn last, once the PINs and the searches are set up, and writeReport
 * clears it first, so blocks released during setup or reporting do not change the counts.
 */
#include "watch.h"

#include <cstdlib>
#include <cstring>

#include "live_memory_search.h"
#include "released_block_watch.h"
#include "watched_pins.h"

namespace pin_watch {

namespace {

// Set before main, read after the program's own exit.
bool watchOn = false;
char reportPath[4096];

__attribute__((constructor)) void startWatching()
{
    const char* report = std::getenv("PIN_WATCH_REPORT");
    // A path of 4095 characters still fits with its NUL; a longer one leaves the watch off.
    if (report == nullptr || std::strlen(report) >= sizeof(reportPath))
        return;
    std::strcpy(reportPath, report);
    const char* pins = std::getenv("PIN_WATCH_PINS");
    loadWatchedPins(pins == nullptr ? "" : pins);
    startLiveSearches(std::getenv("PIN_WATCH_SEARCH_AT"));
    watchOn = true;
}

__attribute__((destructor)) void writeReport()
{
    if (!watchOn)
        return;
    watchOn = false;
    std::FILE* file = std::fopen(reportPath, "w");
    if (file == nullptr)
        return;
    std::fprintf(file, "{\"watchedPins\": %zu, ", watchedPinCount());
    writeReleasedBlockReport(file);
    std::fputs(", ", file);
    writeLiveMemoryReport(file);
    std::fputs("}\n", file);
    std::fclose(file);
}

} // namespace

bool watching() noexcept { return watchOn; }

} // namespace pin_watch
