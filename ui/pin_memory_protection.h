#pragma once

// Readies the process, before anything is read from standard input, so that
// the PINs typed live only in their wiping strings and in no memory that
// another process or a core file could show:
// - standard input is unbuffered: stdio reads each byte straight from the
//   descriptor into the stream's own one-byte buffer, where at most the last
//   byte of a line (its line break) stays. std::cin, which is synchronised
//   with stdio, reads through it; otherwise stdio would keep the PIN's line
//   (and with piped input every line after it) in a heap buffer for the whole
//   run;
// - the process writes no core file (RLIMIT_CORE 0, soft and hard) and is not
//   dumpable: other processes of the same user cannot read its memory through
//   ptrace or /proc/PID/mem, as with credential agents.
// Call it once, first thing in main. None of these calls can fail there; a
// failure would leave the process as unprotected as before, and is not
// reported.
void protectPinMemory() noexcept;
