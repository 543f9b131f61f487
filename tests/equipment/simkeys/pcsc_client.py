"""The PC/SC calls the equipment makes itself, with reader names as bytes.

pyscard decodes reader names as UTF-8 and fails on any other name (its
SCardListReaders raises SystemError), while pcscd and libpcsclite pass a
name's bytes through untouched. The equipment names readers with any bytes,
so it calls libpcsclite directly.

libpcsclite finds its daemon through PCSCLITE_CSOCK_NAME, read once per
process: the process must have it set before its first call here.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Optional

SCARD_S_SUCCESS = 0
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_SHARING_VIOLATION = 0x8010000B
SCARD_E_NO_SERVICE = 0x8010001D
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_SCOPE_SYSTEM = 2
SCARD_SHARE_EXCLUSIVE = 1
SCARD_SHARE_SHARED = 2
SCARD_SHARE_DIRECT = 3
SCARD_PROTOCOL_ANY = 0x0003         # T=0 or T=1
SCARD_LEAVE_CARD = 0
SCARD_RESET_CARD = 1
SCARD_STATE_UNAWARE = 0x0000
SCARD_STATE_CHANGED = 0x0002
SCARD_STATE_UNKNOWN = 0x0004
SCARD_STATE_EMPTY = 0x0010
SCARD_STATE_PRESENT = 0x0020
SCARD_STATE_EXCLUSIVE = 0x0080      # a client has the card for itself
SCARD_STATE_INUSE = 0x0100          # clients share the card
MAX_ATR_SIZE = 33

_LONG = ctypes.c_long
_DWORD = ctypes.c_ulong


class _ReaderState(ctypes.Structure):
    """pcsc-lite's SCARD_READERSTATE."""

    _fields_ = [("reader", ctypes.c_char_p), ("user_data", ctypes.c_void_p), ("current_state", _DWORD),
                ("event_state", _DWORD), ("atr_length", _DWORD), ("atr", ctypes.c_ubyte * MAX_ATR_SIZE)]


def _load_library() -> ctypes.CDLL:
    library = ctypes.CDLL("libpcsclite.so.1")
    library.pcsc_stringify_error.restype = ctypes.c_char_p
    library.pcsc_stringify_error.argtypes = [_LONG]
    signatures = {
        "SCardEstablishContext": [_DWORD, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_LONG)],
        "SCardReleaseContext": [_LONG],
        "SCardListReaders": [_LONG, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_DWORD)],
        "SCardGetStatusChange": [_LONG, _DWORD, ctypes.POINTER(_ReaderState), _DWORD],
        "SCardConnect": [_LONG, ctypes.c_char_p, _DWORD, _DWORD, ctypes.POINTER(_LONG), ctypes.POINTER(_DWORD)],
        "SCardDisconnect": [_LONG, _DWORD],
        "SCardBeginTransaction": [_LONG],
        "SCardEndTransaction": [_LONG, _DWORD],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes, function.restype = arguments, _LONG
    return library


_library = _load_library()


class PcscCallError(RuntimeError):
    """A PC/SC call failed; `result` is its return code."""

    def __init__(self, call: str, result: int) -> None:
        super().__init__(f"{call}: {_library.pcsc_stringify_error(result).decode(errors='replace')}")
        self.result = result


def _check(call: str, result: int) -> None:
    if result != SCARD_S_SUCCESS:
        raise PcscCallError(call, result)


@dataclass(frozen=True)
class ReaderState:
    """What SCardGetStatusChange tells of one reader: its state flags and the count of card events."""

    flags: int
    atr: bytes

    @property
    def event_count(self) -> int:
        return self.flags >> 16

    @property
    def card_present(self) -> bool:
        return bool(self.flags & SCARD_STATE_PRESENT)

    @property
    def empty(self) -> bool:
        return bool(self.flags & SCARD_STATE_EMPTY)

    @property
    def unknown(self) -> bool:
        return bool(self.flags & SCARD_STATE_UNKNOWN)

    @property
    def exclusive(self) -> bool:
        return bool(self.flags & SCARD_STATE_EXCLUSIVE)

    @property
    def in_use(self) -> bool:
        return bool(self.flags & SCARD_STATE_INUSE)


class PcscContext:
    """A context with the PC/SC service, released when the `with` block ends."""

    def __init__(self) -> None:
        context = _LONG()
        _check("SCardEstablishContext",
               _library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, None, None, ctypes.byref(context)))
        self._context = context.value

    def close(self) -> None:
        _library.SCardReleaseContext(self._context)

    def __enter__(self) -> "PcscContext":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def list_readers(self) -> list[bytes]:
        """The readers' names in the service's order; empty when there is none."""
        size = _DWORD(0)
        result = _library.SCardListReaders(self._context, None, None, ctypes.byref(size))
        if result == SCARD_E_NO_READERS_AVAILABLE:
            return []
        _check("SCardListReaders", result)
        names = ctypes.create_string_buffer(size.value)
        result = _library.SCardListReaders(self._context, None, names, ctypes.byref(size))
        if result == SCARD_E_NO_READERS_AVAILABLE:
            return []
        _check("SCardListReaders", result)
        return [name for name in names.raw[:size.value].split(b"\0") if name]

    def wait_for_change(self, reader: bytes, known: Optional[ReaderState], timeout_ms: int) -> Optional[ReaderState]:
        """The reader's state once it differs from `known` (None: at once), or None when `timeout_ms` ran out."""
        state = _ReaderState(reader=reader, current_state=SCARD_STATE_UNAWARE if known is None
                             else known.flags & ~SCARD_STATE_CHANGED)
        result = _library.SCardGetStatusChange(self._context, timeout_ms, ctypes.byref(state), 1)
        if result == SCARD_E_TIMEOUT:
            return None
        _check("SCardGetStatusChange", result)
        return ReaderState(state.event_state, bytes(state.atr[:state.atr_length]))

    def connect_direct(self, reader: bytes) -> int:
        """A handle on the reader itself, card or no card (SCARD_SHARE_DIRECT)."""
        return self._connect(reader, SCARD_SHARE_DIRECT, 0)

    def connect_card(self, reader: bytes, share_mode: int) -> int:
        """A handle on the card in the reader, shared (SCARD_SHARE_SHARED) or for this client alone
        (SCARD_SHARE_EXCLUSIVE), over T=0 or T=1."""
        return self._connect(reader, share_mode, SCARD_PROTOCOL_ANY)

    def _connect(self, reader: bytes, share_mode: int, protocols: int) -> int:
        handle, protocol = _LONG(), _DWORD()
        _check("SCardConnect", _library.SCardConnect(self._context, reader, share_mode, protocols,
                                                     ctypes.byref(handle), ctypes.byref(protocol)))
        return handle.value

    @staticmethod
    def disconnect(handle: int, disposition: int = SCARD_LEAVE_CARD) -> int:
        """Ends the connection; SCARD_RESET_CARD resets the card on the way. Returns the result code."""
        return _library.SCardDisconnect(handle, disposition)

    @staticmethod
    def begin_transaction(handle: int) -> None:
        _check("SCardBeginTransaction", _library.SCardBeginTransaction(handle))

    @staticmethod
    def end_transaction(handle: int) -> None:
        _library.SCardEndTransaction(handle, SCARD_LEAVE_CARD)


def list_readers() -> Optional[list[bytes]]:
    """The readers the service lists, None while it cannot be reached."""
    try:
        with PcscContext() as context:
            return context.list_readers()
    except PcscCallError:
        return None
