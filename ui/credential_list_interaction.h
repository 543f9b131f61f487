#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "app/events.h"
#include "ui/cmd_enter_interaction.h"
#include "ui/credential_line.h"

// The stored credential list by number, each with its IDs in `IdForm`: a
// number chooses the credential to delete. The abbreviated list offers "F" for
// the same list with the IDs in full; there is no way back from that one.
template <class Machine, class Interactor, CredentialIdForm IdForm>
class CredentialListInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        const auto& credentials = this->machine.credList.value();
        for (std::size_t index = 0; index < credentials.size(); ++index) {
            this->processor.addSelectionCmd(Event::ItemSelected{index}, std::to_string(index + 1),
                                            credentialLine(credentials[index].info, IdForm));
        }
        if constexpr (IdForm == CredentialIdForm::Abbreviated)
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

template <class Machine, class Interactor>
using CredentialSelectionInteraction = CredentialListInteraction<Machine, Interactor, CredentialIdForm::Abbreviated>;

template <class Machine, class Interactor>
using CredentialFullInformationInteraction = CredentialListInteraction<Machine, Interactor, CredentialIdForm::Full>;
