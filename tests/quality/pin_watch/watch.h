#pragma once

#include <cstdio>

// The PIN watch, loaded into the program with LD_PRELOAD. It is on when
// PIN_WATCH_REPORT names a report file; PIN_WATCH_PINS then lists the watched
// PINs, hex-encoded and separated by commas, and PIN_WATCH_SEARCH_AT a text of
// the program's output. The watch
// - searches every block the program gives back to operator delete for the
//   PINs (released_block_watch.h), and follows every PIN the program hands to
//   libfido2 until its block is given back (library_hooks.cpp);
// - searches the whole live memory of the program for them whenever the
//   program writes PIN_WATCH_SEARCH_AT (live_memory_search.h), from inside
//   the process: a process that is not dumpable keeps /proc/PID/mem closed to
//   others.
// At exit the report file receives the findings of both as one JSON object.
// Without PIN_WATCH_REPORT the library only passes everything on.
namespace pin_watch {

bool watching() noexcept;

} // namespace pin_watch
