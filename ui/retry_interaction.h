#pragma once

#include <string>

#include "app/events.h"
#include "ui/cmd.h"
#include "ui/cmd_enter_interaction.h"

// Reports a wrong PIN with the attempts the key still allows, read from the
// key when the screen is shown. "T" goes back to the PIN prompt it came from.
template <class Machine, class Interactor>
class RetryInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        const Cmd<Event::TriedAgain> tryAgainCmd{"T", "to try again"};
        this->processor.addCmd(tryAgainCmd);
        this->processor.addCmd(this->backCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override
    {
        const auto& device = this->machine.deviceList.value().at(this->machine.activeDevice.value());
        this->printScreen(wrongPinMessage(device.retryCount()));
    }

    static std::string wrongPinMessage(int attemptsLeft)
    {
        return "Incorrect PIN! " + std::to_string(attemptsLeft) + (attemptsLeft >= 2 ? " attempts " : " attempt ") +
               "left.\n\n";
    }
};
