#pragma once

#include <string>

#include <boost/msm/front/states.hpp>

#include "app/debug_print.h"
#include "app/visitable_state.h"

// The end of the dialogue: it fires nothing, so the machine's queue runs empty
// and start() returns.
struct Finish : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "Finish"; }

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine&)
    {
        debugPrint(" --> Finish");
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- Finish");
    }
};
