#include "common/visible_text.h"

#include <cstddef>

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The well-formed UTF-8 sequences of more than one byte, by their first byte,
// with the range their second byte must lie in; every later byte is a
// continuation byte (0x80-0xBF). The narrow second ranges leave out overlong
// forms, the surrogates and everything above U+10FFFF.
struct MultiByteForm {
    unsigned char firstLow;
    unsigned char firstHigh;
    std::size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr MultiByteForm multiByteForms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
};

struct Character {
    std::size_t length = 0; // 0: the text does not start with well-formed UTF-8
    char32_t codePoint = 0;
};

unsigned char byteAt(std::string_view text, std::size_t index) { return static_cast<unsigned char>(text[index]); }

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The character that `text` (not empty) starts with.
Character firstCharacter(std::string_view text)
{
    const unsigned char first = byteAt(text, 0);
    if (first < 0x80)
        return {1, first};
    for (const MultiByteForm& form : multiByteForms) {
        if (first < form.firstLow || first > form.firstHigh)
            continue;
        if (text.size() < form.length || byteAt(text, 1) < form.secondLow || byteAt(text, 1) > form.secondHigh)
            return {};
        char32_t codePoint = first & (0x7F >> form.length);
        for (std::size_t i = 1; i < form.length; ++i) {
            if (!isContinuation(byteAt(text, i)))
                return {};
            codePoint = (codePoint << 6) | (byteAt(text, i) & 0x3F);
        }
        return {form.length, codePoint};
    }
    return {};
}

bool isC0ControlOrDelete(char32_t codePoint) { return codePoint < 0x20 || codePoint == 0x7F; }

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Shown as "\u" escapes: the C1 controls, and the invisible characters that
// change how the rest of the line reads or let a name pass for another. The
// invisible characters that scripts and emoji need are not among them: the
// zero-width non-joiner and joiner (U+200C, U+200D), the variation selectors,
// the tags of flag emoji, the soft hyphen, the marks of particular scripts.
constexpr CodePointRange escapedCodePoints[] = {
    {0x0080, 0x009F}, // C1 controls
    {0x061C, 0x061C}, // Arabic letter mark
    {0x200B, 0x200B}, // zero-width space
    {0x200E, 0x200F}, // left-to-right and right-to-left marks
    {0x2028, 0x2029}, // line and paragraph separators
    {0x202A, 0x202E}, // bidirectional embeddings and overrides
    {0x2060, 0x2064}, // word joiner, invisible operators
    {0x2066, 0x206F}, // bidirectional isolates, deprecated format controls
    {0xFEFF, 0xFEFF}, // byte-order mark (zero-width no-break space)
    {0xFFF9, 0xFFFB}, // interlinear annotation
};

bool isEscapedCodePoint(char32_t codePoint)
{
    for (const CodePointRange& range : escapedCodePoints) {
        if (codePoint >= range.first && codePoint <= range.last)
            return true;
    }
    return false;
}

void appendEscapedByte(std::string& shown, unsigned char byte)
{
    shown += "\\x";
    shown += hexDigits[byte >> 4];
    shown += hexDigits[byte & 0x0F];
}

void appendEscapedCodePoint(std::string& shown, char32_t codePoint)
{
    shown += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        shown += hexDigits[(codePoint >> shift) & 0x0F];
}

} // namespace

std::string visibleText(std::string_view outsideText)
{
    std::string shown;
    shown.reserve(outsideText.size());
    while (!outsideText.empty()) {
        const Character character = firstCharacter(outsideText);
        if (character.length == 0) {
            // Only this byte is taken: a well-formed character may follow it.
            appendEscapedByte(shown, byteAt(outsideText, 0));
            outsideText.remove_prefix(1);
            continue;
        }
        if (character.codePoint == '\\')
            shown += "\\\\"; // so that no text shows as an escape
        else if (isC0ControlOrDelete(character.codePoint))
            appendEscapedByte(shown, static_cast<unsigned char>(character.codePoint));
        else if (isEscapedCodePoint(character.codePoint))
            appendEscapedCodePoint(shown, character.codePoint);
        else
            shown.append(outsideText.substr(0, character.length));
        outsideText.remove_prefix(character.length);
    }
    return shown;
}
