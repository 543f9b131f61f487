#pragma once

#include "ui/cmd_enter_interaction.h"

// Shown when the PIN was accepted and the key holds no credential.
template <class Machine, class Interactor>
class EmptyCredListInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        this->processor.addCmd(this->backCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override { this->printScreen("No credential detected on the selected device.\n\n"); }
};
