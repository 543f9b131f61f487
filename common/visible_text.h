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
// Printable UTF-8 of any script ("Zoë", "山田", "عليّ", emoji, with the
// zero-width joiners and variation selectors they are made of) is kept as it
// is. Escaped are:
// - C0 controls (0x00-0x1F), DEL (0x7F) and every byte that is not part of
//   well-formed UTF-8 (overlong forms, surrogates, code points above U+10FFFF,
//   truncated sequences, stray continuation bytes), one by one, as "\x" and
//   two lower-case hex digits: "\x1b";
// - C1 controls (U+0080-U+009F) and the invisible characters that change how
//   the rest of the line reads or let a name pass for another, as "\u" and
//   four lower-case hex digits: the direction marks (U+200E, U+200F, U+061C),
//   the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//   U+2066-U+2069), the line and paragraph separators (U+2028, U+2029), the
//   zero-width space (U+200B), the word joiner and invisible operators
//   (U+2060-U+2064), the deprecated format controls (U+206A-U+206F), the
//   byte-order mark (U+FEFF) and the interlinear annotation marks
//   (U+FFF9-U+FFFB): "\u009b", "\u202e";
// - the backslash, as "\\": a backslash shown always starts an escape, so a
//   name that holds the text "\x1b" (shown "\\x1b") is told from one that
//   holds the byte (shown "\x1b").
std::string visibleText(std::string_view outsideText);
