/*
 * Plays a test's scripted steps from one shared Dialogue, logging each call.
 */
#include "fake_dialogue.h"

#include <functional>

Dialogue& dialogue()
{
    static Dialogue instance;
    return instance;
}

std::string currentState(ScriptedMachine& machine)
{
    std::string name;
    machine.visit_current_states(std::ref(name));
    return name;
}

void Dialogue::play(ScriptedMachine& machine, const std::string& what)
{
    log.push_back(what + "@" + currentState(machine));
    if (script.empty())
        return;
    Step step = std::move(script.front());
    // Popped before it runs, because the step may reenter play() for the next one.
    script.pop_front();
    step(machine);
}
