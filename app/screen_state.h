#pragma once

#include "app/traced_state.h"

// Base of the states that show a screen. On entry the state builds the
// interactor's interaction for its screen, runs it once (it prints the screen,
// reads input and fires one event) and destroys it. `Screen` names the state
// and gives its `Interaction` template on the machine.
template <class Screen>
struct ScreenState : TracedState<Screen> {
    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        this->traceEntry();
        typename Screen::template Interaction<Machine> interaction(machine);
        interaction.startInteraction();
    }
};
