#pragma once

#include <string_view>

#include <signal.h>

// The prompt of what is being read, as the user sees it: `text`, written on
// `descriptor`. The text must outlive the guard that shows it (a literal).
struct PromptOnScreen {
    int descriptor = -1; // -1: the prompt is shown nowhere the guard has to care for
    std::string_view text;
};

// While a guard lives, the terminal open on `terminal` does not echo what is
// typed; whenever the program is not there to read, it echoes again:
// - the constructor switches echo off, the destructor switches it on, also
//   when it was off before the guard;
// - every signal whose default action ends the program (defaultActionOf says
//   which: those that terminate it and those that dump its core, the
//   real-time signals too) first puts back the attributes that the terminal
//   had when the guard was made, with echo on, ends the prompt's line, and
//   then ends the program by that same signal, as it would have ended without
//   the guard: its parent sees the same status. The first such signal the
//   program gets decides; another that comes meanwhile changes nothing;
// - a stop typed at the terminal (SIGTSTP, Ctrl-Z) puts those attributes back
//   as well and stops the program as it would have without the guard. A
//   job-control shell may have taken the terminal back already (when another
//   process of the job stopped first): the attributes go back from the
//   background then, unless the shell has set the terminal itself. When
//   the program goes on in the foreground (SIGCONT, after any kind of stop)
//   and finds the terminal echoing, the shell has had it meanwhile: echo goes
//   off again, whatever else the shell set, and the prompt is shown again.
// So an interrupted or suspended prompt leaves the terminal echoing, with the
// shell's prompt on a line of its own, and a resumed one shows its prompt and
// not the PIN.
//
// The prompt is written (and its line ended) only when `prompt.descriptor` is
// a terminal, and only while the program's process group has the terminal in
// the foreground: a job in the background leaves the screen to the shell.
//
// Only signals left to their default action are taken over: an ignored signal
// ends nothing, and a handler installed by someone else stays in charge. The
// destructor gives the signals back. On a descriptor that is not a terminal the
// guard does nothing. One guard at a time: the signal handlers reach the
// terminal and the prompt through a static.
class EchoOffGuard {
public:
    explicit EchoOffGuard(int terminal, PromptOnScreen prompt = {}) noexcept;
    ~EchoOffGuard();

    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

private:
    int terminal_ = -1; // -1 when the descriptor is no terminal: nothing to do
    sigset_t takenOver_{};
};
