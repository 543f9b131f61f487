#pragma once

#include <string>

#include "common/credential.h"

enum class CredentialIdForm {
    Abbreviated,
    Full,
};

// The line that describes a credential in a credential list: relying party,
// user name, display name and credential ID in the given form. Empty fields
// keep their labels.
std::string credentialLine(const Fido::Credential::CredentialInfo& info, CredentialIdForm idForm);
