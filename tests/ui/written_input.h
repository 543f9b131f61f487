#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <sys/types.h>

#include "pseudo_terminal.h"

// What standard input can be, when the program reads it in chunks.
enum class InputKind { Pipe, StreamSocket, File, Terminal };

std::string inputKindName(InputKind kind);

// Writes all of `text`, however many writes it takes; throws on a failure.
void writeAll(int descriptor, const std::string& text);

// A descriptor of one kind holding `text`, all of it written at once (from a
// process of its own, for a pipe or socket that cannot hold it), after which
// the input ends. A terminal takes Ctrl-D for the end; its lines must be
// shorter than its line buffer (4095 bytes).
class WrittenInput {
public:
    WrittenInput(InputKind kind, const std::string& text);
    ~WrittenInput();

    WrittenInput(const WrittenInput&) = delete;
    WrittenInput& operator=(const WrittenInput&) = delete;

    int descriptor() const { return terminal_ ? terminal_->terminal() : descriptor_; }

    // Whatever a plain read(2) finds left, up to the end of the input.
    std::string rest() const;

private:
    int descriptor_ = -1;
    std::optional<PseudoTerminal> terminal_;
    pid_t writer_ = -1;
};

inline void PrintTo(InputKind kind, std::ostream* out) { *out << inputKindName(kind); }
