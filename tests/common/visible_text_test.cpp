#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/visible_text.h"

namespace {

using namespace std::string_literals;

struct TextCase {
    const char* what;
    std::string outside;
    std::string shown;
};

// Adjacent literals keep a hex escape from taking the letters after it.
const std::vector<TextCase> textCases = {
    // Printable text, ASCII or not, is shown as it is.
    {"plain", "example.com", "example.com"},
    {"empty", "", ""},
    {"printable ASCII ends", " ~", " ~"},
    {"Latin", "Zo\xc3\xab", "Zo\xc3\xab"},
    {"CJK", "\xe5\xb1\xb1\xe7\x94\xb0", "\xe5\xb1\xb1\xe7\x94\xb0"},
    {"emoji", "key \xf0\x9f\x94\x91", "key \xf0\x9f\x94\x91"},
    {"a backslash", "a\\x1b", "a\\x1b"},
    {"after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
    {"around the bidi controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},

    // C0 controls and DEL, byte by byte.
    {"a line rewritten", "bob\rThe selected credential was deleted successfully.",
     "bob\\x0dThe selected credential was deleted successfully."},
    {"window title and screen clear", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
    {"clipboard write", "\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},
    {"NUL", "a\0b"s, "a\\x00b"},
    {"line break, tab, last C0, DEL", "\n\t\x1f\x7f", "\\x0a\\x09\\x1f\\x7f"},

    // C1 controls and bidirectional controls, by code point.
    {"CSI", "\xc2\x9b" "31m", "\\u009b31m"},
    {"C1 ends", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"right-to-left override", "evil\xe2\x80\xae" "fdp.exe", "evil\\u202efdp.exe"},
    {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
     "\\u202a\\u202b\\u202c\\u202d"},
    {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},

    // Bytes that are no UTF-8, each on its own.
    {"8-bit CSI", "\x9b" "31m", "\\x9b31m"},
    {"stray continuation bytes", "a\x80\xbf" "b", "a\\x80\\xbfb"},
    {"bytes that start nothing", "\xfe\xff\xf5\x80", "\\xfe\\xff\\xf5\\x80"},
    {"overlong 2 bytes", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
    {"overlong 3 bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong 4 bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"truncated before ASCII", "\xe5\xb1" "A", "\\xe5\\xb1A"},
    {"truncated before a character", "\xe5\xe5\xb1\xb1", "\\xe5\xe5\xb1\xb1"},
    {"truncated at the end", "\xf0\x9f\x94", "\\xf0\\x9f\\x94"},
};

TEST(VisibleTextTest, ShowsPrintableTextAsItIsAndEscapesEverythingElse)
{
    for (const TextCase& textCase : textCases) {
        SCOPED_TRACE(textCase.what);
        EXPECT_EQ(visibleText(textCase.outside), textCase.shown);
    }
}

} // namespace
