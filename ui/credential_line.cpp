/*
 * Joins a credential's labelled fields into one line, with the ID whole or shortened as the caller
 * chooses.
 */
#include "ui/credential_line.h"

#include "ui/credential_id_text.h"
#include "common/visible_text.h"

std::string credentialLine(const Fido::Credential::CredentialInfo& info, CredentialIdForm idForm)
{
    // The names come from the key, which took them from the website.
    std::string line = "RP ID: " + visibleText(info.rpId);
    line += "; Username: " + visibleText(info.userName);
    line += "; Display Name: " + visibleText(info.displayName);
    line += "; Credential ID: ";
    // The ID needs no visibleText: its text holds only hexadecimal digits and dots.
    line += idForm == CredentialIdForm::Abbreviated ? abbreviatedCredentialIdText(info.credentialId)
                                                     : credentialIdText(info.credentialId);
    return line;
}
