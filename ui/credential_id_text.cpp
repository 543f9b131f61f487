/*
 * Writes credential IDs as hexadecimal text, whole or cut down to the two ends.
 */
#include "ui/credential_id_text.h"

namespace {

constexpr std::string::size_type abbreviatedEndLength = 3;

} // namespace

std::string credentialIdText(const std::vector<unsigned char>& credentialId)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * credentialId.size());
    for (const unsigned char byte : credentialId) {
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0x0F];
    }
    return text;
}

std::string abbreviatedCredentialIdText(const std::vector<unsigned char>& credentialId)
{
    const std::string text = credentialIdText(credentialId);
    // The limit counts digits, not bytes: one byte gives 2 digits and is returned here, since 2 -
    // 3 would wrap around in the unsigned subtraction below.
    if (text.size() < abbreviatedEndLength)
        return text;
    return text.substr(0, abbreviatedEndLength) + "..." + text.substr(text.size() - abbreviatedEndLength);
}
