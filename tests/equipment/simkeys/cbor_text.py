"""CBOR text strings that carry any bytes.

A key sends relying-party and user names as CBOR text (major type 3). What a
website made a key store need not be UTF-8, and a faithful key sends its bytes
as they are; cbor2 encodes only Python strings as text, so such a name goes
out through `encode_raw_text`: the text header, then the bytes.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import cbor2

MAJOR_TYPE_TEXT = 3


@dataclass(frozen=True)
class RawText:
    """A CBOR text string whose payload is these bytes, well-formed UTF-8 or not."""

    value: bytes


def encode_raw_text(encoder: Any, value: Any) -> None:
    """cbor2's `default` hook: writes a RawText as a text string of its bytes."""
    if not isinstance(value, RawText):
        raise cbor2.CBOREncodeError(f"cannot encode {type(value).__name__}")
    encoder.encode_length(MAJOR_TYPE_TEXT, len(value.value))
    encoder.write(value.value)


def dumps(value: Any) -> bytes:
    """Canonical CBOR, RawText included."""
    return cbor2.dumps(value, canonical=True, default=encode_raw_text)
