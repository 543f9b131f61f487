#pragma once

#include "app/traced_state.h"

// The end of the dialogue: it fires nothing, so the machine's queue runs empty
// and start() returns.
struct Finish : TracedState<Finish> {
    static constexpr char name[] = "Finish";

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine&)
    {
        traceEntry();
    }
};
