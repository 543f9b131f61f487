#pragma once

#include <ostream>

#include "ui/cmd_enter_interaction.h"
#include "ui/credential_entries.h"
#include "ui/credential_line.h"

// The credential list with abbreviated IDs: a number chooses the credential to
// delete; "F" shows the same list with the IDs in full.
template <class Machine, class Interactor>
class CredentialSelectionInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        addCredentialEntries(this->processor, this->machine.credList.value(), CredentialIdForm::Abbreviated);
        this->processor.addCmd(this->showFullIdCmd);
        this->processor.addCmd(this->backCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override
    {
        this->printScreen("Enter a number from the list of credentials to delete:\n\n");
    }

    void printInvalidNumberEntered() const override
    {
        Interactor::output() << "Invalid credential number entered.\n\n" << std::flush;
    }
};
