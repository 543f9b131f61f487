#pragma once

#include <string>

#include <boost/msm/front/states.hpp>

#include "app/debug_print.h"
#include "app/visitable_state.h"

// Base of the states that show a screen. On entry the state builds the
// interactor's interaction for its screen, runs it once (it prints the screen,
// reads input and fires one event) and destroys it. `Screen` names the state:
// its `name`, its trace messages and its `Interaction` template on the machine.
template <class Screen>
struct ScreenState : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return Screen::name; }

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        debugPrint(Screen::entryTrace);
        typename Screen::template Interaction<Machine> interaction(machine);
        interaction.startInteraction();
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(Screen::exitTrace);
    }
};
