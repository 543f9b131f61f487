#pragma once

#include <cstddef>
#include <string>

#include "app/events.h"
#include "ui/cmd_processor.h"
#include "ui/credential_line.h"

// Registers one numbered entry per credential, in list order: entry k shows
// the credential at position k - 1 and selects it by that index.
template <class Machine, class Credentials>
void addCredentialEntries(CmdProcessor<Machine>& processor, const Credentials& credentials, CredentialIdForm idForm)
{
    for (std::size_t index = 0; index < credentials.size(); ++index) {
        processor.addSelectionCmd(Event::ItemSelected{index}, std::to_string(index + 1),
                                  credentialLine(credentials[index].info, idForm));
    }
}
