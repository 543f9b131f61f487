#pragma once

#include "app/events.h"
#include "ui/cmd.h"
#include "ui/cmd_enter_interaction.h"

// Reports a deletion. "A" asks for the PIN again and shows the list as the key
// now holds it.
template <class Machine, class Interactor>
class DeleteCredentialReportInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        const Cmd<Event::CredentialDeleted> backToCredentialsCmd{"A", "to get back to the list of credentials"};
        this->processor.addCmd(backToCredentialsCmd);
        this->processor.addCmd(this->backCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override
    {
        this->printScreen("The selected credential was deleted successfully.\n\n");
    }
};
