"""How the program shows a text from outside (a key, its reader, a website), and how the text gets there.

The program shows printable UTF-8 of any script as it is (with the zero-width
joiners, variation selectors and tags that scripts and emoji are made of) and
escapes everything that a terminal could take for a control function or that
changes how the rest of the line reads: a C0 control, DEL or a byte that is not
part of well-formed UTF-8 as "\\x" and two hex digits; a C1 control, a
direction mark, a bidirectional embedding, override or isolate, a line or
paragraph separator or an invisible character such as the zero-width space or
the byte-order mark as "\\u" and four hex digits; a backslash as "\\\\", so
that no text shows as an escape.

What reaches the program is not always the key's bytes whole: libfido2 keeps
names as C strings (cut at a zero byte), and a USB string reaches it as the
kernel and libudev serve it (cut at a zero byte, trailing CR and LF dropped).
"""

from __future__ import annotations

ESCAPED_CODE_POINTS = (set(range(0x80, 0xA0))             # C1 controls
                       | {0x061C, 0x200E, 0x200F}          # direction marks
                       | set(range(0x202A, 0x202F))        # embeddings, overrides
                       | set(range(0x2066, 0x206A))        # isolates
                       | {0x2028, 0x2029}                  # line and paragraph separators
                       | {0x200B, 0xFEFF}                  # zero-width space, byte-order mark
                       | set(range(0x2060, 0x2065))        # word joiner, invisible operators
                       | set(range(0x206A, 0x2070))        # deprecated format controls
                       | set(range(0xFFF9, 0xFFFC)))       # interlinear annotation


def visible(raw: bytes) -> str:
    """`raw` as a screen line shows it."""
    shown = []
    position = 0
    while position < len(raw):
        length = _utf8_length(raw, position)
        if length == 0:
            shown.append(f"\\x{raw[position]:02x}")
            position += 1
            continue
        character = raw[position:position + length].decode()
        code = ord(character)
        if character == "\\":
            shown.append("\\\\")
        elif code < 0x20 or code == 0x7F:
            shown.append(f"\\x{code:02x}")
        elif code in ESCAPED_CODE_POINTS:
            shown.append(f"\\u{code:04x}")
        else:
            shown.append(character)
        position += length
    return "".join(shown)


def _utf8_length(raw: bytes, position: int) -> int:
    """The length of the well-formed UTF-8 character at `position`, 0 when there is none."""
    for length in (1, 2, 3, 4):
        try:
            raw[position:position + length].decode()
        except UnicodeDecodeError:
            continue
        return length
    return 0


def as_c_string(raw: bytes) -> bytes:
    """What a C string keeps of `raw`: the bytes before the first zero byte."""
    return raw.split(b"\0", 1)[0]


def as_usb_attribute(raw: bytes) -> bytes:
    """A USB string as libudev hands it on: cut at a zero byte, trailing CR and LF dropped."""
    return as_c_string(raw).rstrip(b"\r\n")
