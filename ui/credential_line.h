#pragma once

#include <string>

#include "common/credential.h"

enum class CredentialIdForm {
    Abbreviated,
    Full,
};

// The line that describes a credential in a credential list: relying party,
// user name, display name and credential ID in the given form. Empty fields
// keep their labels. The names come from outside and are shown as visibleText
// shows them.
std::string credentialLine(const Fido::Credential::CredentialInfo& info, CredentialIdForm idForm);
