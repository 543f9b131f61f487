/*
 * Tests for plain digits; all_of alone would accept empty text.
 */
#include "ui/is_number.h"

#include <algorithm>

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
