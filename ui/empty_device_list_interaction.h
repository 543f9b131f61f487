#pragma once

#include "ui/cmd_enter_interaction.h"

// Shown when the enumeration found no key: update the list, or exit.
template <class Machine, class Interactor>
class EmptyDeviceListInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        this->processor.addCmd(this->updateListCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override { this->printScreen("PlovrinMFA list is empty.\n\n"); }
};
