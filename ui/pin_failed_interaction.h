#pragma once

#include <string>

#include "app/events.h"
#include "ui/cmd_enter_interaction.h"

// Shows why listing or deleting failed for good (blocked PIN, or another
// failure of the key); offers only the way back to the key list, or out.
template <class Machine, class Interactor>
class PinFailedInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    // The failure is the event that entered the screen; it outlives the screen.
    PinFailedInteraction(Machine& machine, const Event::AuthentificationFailed& failure)
        : CmdEnterInteraction<Machine, Interactor>(machine)
        , message(failure.message)
    {
    }

private:
    void setCommands() override
    {
        this->processor.addCmd(this->backCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override { this->printScreen(message + "\n\n"); }

    const std::string& message;
};
