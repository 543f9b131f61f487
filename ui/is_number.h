#pragma once

#include <string>

// True when `text` is not empty and made only of the ASCII digits 0 to 9: no
// sign, no blank, no other digit set, no length limit.
bool isNumber(const std::string& text);
