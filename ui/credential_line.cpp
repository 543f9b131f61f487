#include "ui/credential_line.h"

#include "ui/credential_id_text.h"

std::string credentialLine(const Fido::Credential::CredentialInfo& info, CredentialIdForm idForm)
{
    std::string line = "RP ID: " + info.rpId;
    line += "; Username: " + info.userName;
    line += "; Display Name: " + info.displayName;
    line += "; Credential ID: ";
    line += idForm == CredentialIdForm::Abbreviated ? abbreviatedCredentialIdText(info.credentialId)
                                                     : credentialIdText(info.credentialId);
    return line;
}
