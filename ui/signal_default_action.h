#pragma once

// What the system does with a signal left to its default action.
enum class SignalDefaultAction {
    EndsProgram, // terminates the process, with or without a core dump
    Ignored,
    Stops,
    Continues,
};

// The default action of `signal`, for every number from 1 to SIGRTMAX (the
// real-time signals included).
SignalDefaultAction defaultActionOf(int signal) noexcept;
