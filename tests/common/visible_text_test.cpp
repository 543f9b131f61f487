#include <cstddef>
#include <random>
#include <string>
#include <string_view>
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
    {"after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
    // Around the escaped code points: U+061B, U+061D, U+200A, U+2010, U+2027,
    // U+202F, U+205F, U+2065, U+2070, U+FEFE, U+FF01, U+FFF8, U+FFFC.
    {"next to the escaped code points",
     "\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xb0"
     "\xef\xbb\xbe\xef\xbc\x81\xef\xbf\xb8\xef\xbf\xbc",
     "\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xb0"
     "\xef\xbb\xbe\xef\xbc\x81\xef\xbf\xb8\xef\xbf\xbc"},
    // Invisible characters that scripts and emoji are made of.
    {"Persian with a zero-width non-joiner",
     "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85",
     "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85"},
    {"Devanagari with a zero-width joiner", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7",
     "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7"},
    {"emoji joined by a zero-width joiner", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
     "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
    {"emoji with variation selectors", "\xe2\x9d\xa4\xef\xb8\x8f \xe2\x98\xba\xef\xb8\x8e \xe8\xbe\xbb\xf3\xa0\x84\x80",
     "\xe2\x9d\xa4\xef\xb8\x8f \xe2\x98\xba\xef\xb8\x8e \xe8\xbe\xbb\xf3\xa0\x84\x80"},
    {"flag emoji made of tags",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xb3"
     "\xf3\xa0\x81\xa3\xf3\xa0\x81\xb4\xf3\xa0\x81\xbf",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xb3"
     "\xf3\xa0\x81\xa3\xf3\xa0\x81\xb4\xf3\xa0\x81\xbf"},
    {"soft hyphen", "Stau\xc2\xadsee", "Stau\xc2\xadsee"},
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

    // Invisible characters that change how the rest of the line reads, or
    // let a name pass for another, by code point.
    {"direction marks", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d", "a\\u200eb\\u200fc\\u061cd"},
    {"line and paragraph separators", "bob\xe2\x80\xa8" "RP ID: x\xe2\x80\xa9", "bob\\u2028RP ID: x\\u2029"},
    {"zero-width space and byte-order mark", "exa\xe2\x80\x8bmple.com\xef\xbb\xbf", "exa\\u200bmple.com\\ufeff"},
    {"word joiner and invisible operators", "\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064"},
    {"deprecated format controls", "\xe2\x81\xaa\xe2\x81\xaf", "\\u206a\\u206f"},
    {"interlinear annotation", "a\xef\xbf\xb9" "b\xef\xbf\xba" "c\xef\xbf\xbb", "a\\ufff9b\\ufffac\\ufffb"},

    // A backslash is escaped too: no text shows as an escape.
    {"the text of an escape", "a\\x1b", "a\\\\x1b"},
    {"the byte it stands for", "a\x1b", "a\\x1b"},
    {"the text of a code point escape", "\\u202e", "\\\\u202e"},
    {"a backslash before an escape", "\\\x1b\\", "\\\\\\x1b\\\\"},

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

// The name a screen line stands for, read back from what visibleText shows:
// "\\" a backslash, "\xHH" a byte, "\uHHHH" a code point in UTF-8,
// anything else itself.
std::string nameShownAs(std::string_view shown)
{
    std::string name;
    while (!shown.empty()) {
        if (shown[0] != '\\' || shown.size() < 2) {
            name += shown[0];
            shown.remove_prefix(1);
            continue;
        }
        if (shown[1] == '\\') {
            name += '\\';
            shown.remove_prefix(2);
            continue;
        }
        const std::size_t digits = shown[1] == 'x' ? 2 : 4;
        const auto codePoint = static_cast<char32_t>(std::stoul(std::string(shown.substr(2, digits)), nullptr, 16));
        if (shown[1] == 'x')
            name += static_cast<char>(codePoint);
        else if (codePoint < 0x800)
            name += {static_cast<char>(0xC0 | codePoint >> 6), static_cast<char>(0x80 | (codePoint & 0x3F))};
        else
            name += {static_cast<char>(0xE0 | codePoint >> 12), static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)),
                     static_cast<char>(0x80 | (codePoint & 0x3F))};
        shown.remove_prefix(2 + digits);
    }
    return name;
}

// Two names never look alike: whatever a name holds, its screen line leads
// back to it alone. Names made of pieces that look like escapes, the bytes
// and code points those escapes stand for, and text around them.
TEST(VisibleTextTest, EveryNameCanBeReadBackFromWhatIsShown)
{
    const std::vector<std::string> pieces = {
        "\\", "x", "u", "1b", "202e", "00", "a", " ", "\x1b", "\xe2\x80\xae", "\xc2\x9b", "\x7f", "\0"s, "\xff",
        "\xe5\xb1", "\xc3\xab", "\xe2\x80\x8b", "\xe2\x80\x8d", "\xef\xbb\xbf", "\xf0\x9f\x94\x91"};
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> pieceOf(0, pieces.size() - 1);
    std::uniform_int_distribution<int> lengthOf(0, 12);
    for (int round = 0; round < 5000; ++round) {
        std::string name;
        for (int count = lengthOf(random); count > 0; --count)
            name += pieces[pieceOf(random)];
        const std::string shown = visibleText(name);
        ASSERT_EQ(nameShownAs(shown), name) << shown;
    }
}

} // namespace
