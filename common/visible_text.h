#pragma once

#include <string>
#include <string_view>

// What a screen line may show of a text that comes from outside the program:
// a key, a reader, a USB descriptor, or a website through the key (relying
// party, user and display names). Such a text is shown, never obeyed: nothing
// in it may reach the terminal as a control function that moves the cursor,
// rewrites a line, retitles the window, writes the clipboard or reorders the
// line around it.
//
// Printable UTF-8 ("Zoë", "山田", emoji) is kept as it is. Escaped are:
// - C0 controls (0x00-0x1F), DEL (0x7F) and every byte that is not part of
//   well-formed UTF-8 (overlong forms, surrogates, code points above U+10FFFF,
//   truncated sequences, stray continuation bytes), one by one, as "\x" and
//   two lower-case hex digits: "\x1b";
// - C1 controls (U+0080-U+009F) and the bidirectional embeddings, overrides
//   and isolates (U+202A-U+202E, U+2066-U+2069) as "\u" and four lower-case
//   hex digits: "\u009b", "\u202e".
std::string visibleText(std::string_view outsideText);
