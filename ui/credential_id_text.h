#pragma once

#include <string>
#include <vector>

// A credential ID as text: two upper-case hexadecimal digits per byte, in
// order, without separators.
std::string credentialIdText(const std::vector<unsigned char>& credentialId);

// The ID text shortened to its first and last three characters around "...";
// the ends overlap for a 2-byte ID ("0A1...A1B"). An ID of fewer than 2 bytes
// has no such ends and is written whole (empty for an empty ID).
std::string abbreviatedCredentialIdText(const std::vector<unsigned char>& credentialId);
