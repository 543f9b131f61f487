#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <boost/msm/front/states.hpp>

#include "common/debug_print.h"
#include "app/visitable_state.h"

namespace detail {

// `prefix` followed by `name`, NUL-terminated, built at compile time.
template <std::size_t PrefixSize, std::size_t NameSize>
constexpr std::array<char, PrefixSize + NameSize - 1> joinTraceMessage(const char (&prefix)[PrefixSize],
                                                                       const char (&name)[NameSize])
{
    std::array<char, PrefixSize + NameSize - 1> message{};
    for (std::size_t i = 0; i + 1 < PrefixSize; ++i)
        message[i] = prefix[i];
    for (std::size_t i = 0; i < NameSize; ++i)
        message[PrefixSize - 1 + i] = name[i];
    return message;
}

} // namespace detail

// The messages a state passes to the trace hook, " --> Name" on entry and
// " <-- Name" on exit, made from `State::name` so that the two cannot drift
// apart from it, and made once, at compile time.
template <class State>
struct StateTrace {
    static constexpr auto entry = detail::joinTraceMessage(" --> ", State::name);
    static constexpr auto exit = detail::joinTraceMessage(" <-- ", State::name);
};

// Base of every state of the dialogue: `State::name` is what the state reports
// as its name, and its exit only traces. Each state traces its own entry with
// traceEntry() before its behaviour.
template <class State>
struct TracedState : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return State::name; }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(StateTrace<State>::exit.data());
    }

protected:
    static void traceEntry() { debugPrint(StateTrace<State>::entry.data()); }
};
