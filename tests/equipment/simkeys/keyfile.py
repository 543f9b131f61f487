"""The key file: the JSON description of a set of simulated keys.

The same format describes the keys a run starts with and the state written at
its end, so every class here reads itself from JSON and writes itself back,
keeping the symbolic values ("maker") the file used.
"""

from __future__ import annotations

import dataclasses
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional, Union

from .answer_fields import OMITTABLE_FIELDS
from .ctap_commands import COMMAND_CLASSES, VENDOR_CLASS, answerable_command_names

MAX_PIN_RETRIES = 8
DEFAULT_READER_COUNT = 2
MAKER = "maker"
ATR_NAME_LENGTH = 13
LATENCY_CLASSES = ("default", "getInfo", "clientPin", "credMgmt", "vendor")
TRANSPORTS = ("hid", "pcsc", "ccid")
# A token behind vpcd, or in a USB CCID reader of the kernel stage (see card_socket.py).
CARD_TRANSPORTS = ("pcsc", "ccid")
# What the PIN mismatch that takes the retry counter to 0 answers: CTAP 2.1's
# PIN_BLOCKED, or PIN_INVALID as CTAP 2.0 keys do.
PIN_BLOCKED_ANSWERS = ("pinBlocked", "pinInvalid")
# A string the key or reader shows the host is given as text (sent as its UTF-8
# bytes) or, in the sibling field named with this suffix, as hex of any bytes.
HEX_SUFFIX = "Hex"
# What the virtual hidraw bus carries of a USB string (a descriptor holds 126
# UTF-16 units, which the kernel writes as at most 378 bytes of UTF-8).
MAX_USB_STRING_BYTES = 383
# pcscd keeps a reader's name, " 00 00" and a terminating zero in 128 bytes, so
# it cuts an entry's name to 121; its configuration file cannot hold a double
# quote or a line end in a name, and a zero byte would end it.
MAX_READER_NAME_BYTES = 121
READER_NAME_FORBIDDEN = b'"\n\0'
MAX_READER_ENTRIES = 8      # pcscd serves 16 readers, two per vpcd entry
FRAME_FLOOD_KINDS = ("otherChannel", "wrongNonce")
# The APDUs a card can be told to hold unanswered: the FIDO applet's SELECT, the vendor command,
# the NFCCTAP_MSG of a CTAP command class (with the polls and GET RESPONSEs of its answer), or any.
HOLD_APDU_CLASSES = ("select", VENDOR_CLASS, *COMMAND_CLASSES, "any")
MAX_HOLD_MS = 600_000
MAX_ANNOUNCED_TOTAL = 2**32 - 1
# The other programs a desktop runs beside the keys (see OtherProgramSpec), and what each is told.
OTHER_PROGRAM_FIELDS = {
    "pcscExclusive": frozenset({"kind", "slot", "delayMs", "holdMs"}),
    "pcscReset": frozenset({"kind", "slot", "delayMs"}),
    "hidBusy": frozenset({"kind", "key", "mode", "delayMs", "holdMs", "pauseMs"}),
}
HID_BUSY_MODES = ("backToBack", "transaction")
MAX_PAUSE_MS = 60_000


class KeyFileError(ValueError):
    """A key file, or a key given to the control interface, is malformed."""


@dataclass(frozen=True)
class BuildSettings:
    """The build's identity of the maker's keys."""

    vendor_id: int
    product_name: str

    @classmethod
    def load(cls, path: Path) -> "BuildSettings":
        data = json.loads(path.read_text())
        return cls(vendor_id=int(data["ZelvaVendorId"]),
                   product_name=str(data["PlovrinProductName"]))


def _expect(condition: bool, where: str, message: str) -> None:
    if not condition:
        raise KeyFileError(f"{where}: {message}")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_int(value: Any, where: str, lowest: int, highest: int) -> None:
    _expect(_is_int(value) and lowest <= value <= highest, where,
            f"expected an integer from {lowest} to {highest}, got {value!r}")


def _int_field(data: dict, name: str, where: str, default: int,
               lowest: int = 0, highest: int = 2**64 - 1) -> int:
    value = data.get(name, default)
    _check_int(value, f"{where}.{name}", lowest, highest)
    return value


def _str_field(data: dict, name: str, where: str, default: Optional[str]) -> Optional[str]:
    value = data.get(name, default)
    _expect(value is None or isinstance(value, str), f"{where}.{name}",
            f"expected a string, got {value!r}")
    return value


def _bytes_field(data: dict, name: str, where: str, default: Optional[bytes]) -> Optional[bytes]:
    """A string the key or reader shows the host: `name` as text, or `nameHex` as raw bytes."""
    hex_name = name + HEX_SUFFIX
    _expect(not (name in data and hex_name in data), where, f"give {name} or {hex_name}, not both")
    if hex_name in data:
        return _hex_field(data, hex_name, where)
    text = _str_field(data, name, where, None)
    if text is None:
        return default
    try:
        return text.encode()
    except UnicodeEncodeError:   # a lone surrogate escape in the JSON text
        raise KeyFileError(f"{where}.{name}: not encodable as UTF-8: give {hex_name}") from None


def byte_string_json(name: str, value: bytes) -> dict[str, str]:
    """`value` written back as the key file gives it: text when it is UTF-8, else hex in `nameHex`."""
    try:
        return {name: value.decode()}
    except UnicodeDecodeError:
        return {name + HEX_SUFFIX: value.hex()}


def _check_known_fields(data: dict, known: frozenset[str], where: str) -> None:
    unknown = sorted(set(data) - known)
    _expect(not unknown, where, f"unknown field(s) {', '.join(unknown)}")


def _with_hex_siblings(*names: str) -> frozenset[str]:
    return frozenset(names) | {name + HEX_SUFFIX for name in names}


def check_reader_name(name: bytes, where: str) -> None:
    _expect(len(name) <= MAX_READER_NAME_BYTES, where,
            f"a reader's name has at most {MAX_READER_NAME_BYTES} bytes, got {len(name)}")
    _expect(not any(byte in READER_NAME_FORBIDDEN for byte in name), where,
            "pcscd's configuration cannot carry a double quote, a line end or a zero byte in a name")


def _hex_field(data: dict, name: str, where: str, default: Optional[str] = None,
               length: Optional[int] = None) -> bytes:
    text = data.get(name, default)
    _expect(isinstance(text, str), f"{where}.{name}", f"expected hex text, got {text!r}")
    try:
        value = bytes.fromhex(text)
    except ValueError:
        raise KeyFileError(f"{where}.{name}: not hex: {text!r}") from None
    _expect(length is None or len(value) == length, f"{where}.{name}",
            f"expected {length} bytes, got {len(value)}")
    return value


@dataclass
class CredentialSpec:
    """One resident credential. The names are bytes: the key sends them as CBOR text, whatever they hold."""

    rp_id: bytes
    user_id: bytes
    credential_id: bytes
    user_name: Optional[bytes] = None
    display_name: Optional[bytes] = None
    rp_name: Optional[bytes] = None
    cred_protect: Optional[int] = None

    KNOWN_FIELDS = _with_hex_siblings("rpId", "rpName", "userName", "displayName") \
        | {"userId", "credentialId", "credProtect"}

    @classmethod
    def from_json(cls, data: Any, where: str) -> "CredentialSpec":
        _expect(isinstance(data, dict), where, "expected an object")
        _check_known_fields(data, cls.KNOWN_FIELDS, where)
        rp_id = _bytes_field(data, "rpId", where, None)
        _expect(bool(rp_id), f"{where}.rpId", "missing")
        credential_id = _hex_field(data, "credentialId", where)
        _expect(len(credential_id) > 0, f"{where}.credentialId", "empty")
        cred_protect = data.get("credProtect")
        _expect(cred_protect is None or cred_protect in (1, 2, 3),
                f"{where}.credProtect", "expected 1, 2 or 3")
        return cls(rp_id=rp_id,
                   user_id=_hex_field(data, "userId", where, ""),
                   credential_id=credential_id,
                   user_name=_bytes_field(data, "userName", where, None),
                   display_name=_bytes_field(data, "displayName", where, None),
                   rp_name=_bytes_field(data, "rpName", where, None),
                   cred_protect=cred_protect)

    def to_json(self) -> dict:
        data: dict[str, Any] = byte_string_json("rpId", self.rp_id)
        if self.rp_name is not None:
            data.update(byte_string_json("rpName", self.rp_name))
        data["userId"] = self.user_id.hex()
        if self.user_name is not None:
            data.update(byte_string_json("userName", self.user_name))
        if self.display_name is not None:
            data.update(byte_string_json("displayName", self.display_name))
        data["credentialId"] = self.credential_id.hex()
        if self.cred_protect is not None:
            data["credProtect"] = self.cred_protect
        return data


@dataclass
class Faults:
    """Misbehaviours a key can be told to show, each off when None."""

    vendorStatusWord: Optional[int] = None
    vendorReplyLength: Optional[int] = None
    vendorReplyHex: Optional[str] = None
    vendorNoReply: Optional[bool] = None
    hidErrorFrame: Optional[int] = None
    noInitReply: Optional[bool] = None
    vanishAfterCommands: Optional[int] = None
    otherChannelFrames: Optional[int] = None
    badSequence: Optional[bool] = None
    keepaliveBeforeVendorReply: Optional[int] = None
    declaredLength: Optional[int] = None
    initWrongNonceFirst: Optional[bool] = None
    atrHex: Optional[str] = None
    endlessKeepAlive: Optional[str] = None
    endlessMoreData: Optional[str] = None
    frameFlood: Optional[str] = None
    frameFloodFromInit: Optional[int] = None
    loseAnswerOf: Optional[str] = None
    errorAnswerOf: Optional[str] = None
    nodeAccessDenied: Optional[bool] = None
    sameChannelId: Optional[bool] = None
    keepaliveBeforeCbor: Optional[bool] = None
    ctap1ErrorsAsFrames: Optional[bool] = None
    omitFields: Optional[list[str]] = None
    announceTotalRPs: Optional[int] = None
    announceTotalCredentials: Optional[int] = None
    holdApdu: Optional[str] = None
    holdApduMs: Optional[int] = None
    selectStatusWord: Optional[int] = None

    # Integer faults and their ranges; a boolean given for a count means 1.
    _RANGES = {
        "vendorStatusWord": (0, 0xFFFF),
        "vendorReplyLength": (0, 4096),
        "hidErrorFrame": (0, 0xFF),
        "vanishAfterCommands": (0, 2**31),
        "otherChannelFrames": (0, 1000),
        "keepaliveBeforeVendorReply": (0, 1000),
        "declaredLength": (0, 0xFFFF),
        "frameFloodFromInit": (1, 2**31),
        "announceTotalRPs": (0, MAX_ANNOUNCED_TOTAL),
        "announceTotalCredentials": (0, MAX_ANNOUNCED_TOTAL),
        "holdApduMs": (0, MAX_HOLD_MS),
        "selectStatusWord": (0, 0xFFFF),
    }
    _FLAGS = ("vendorNoReply", "noInitReply", "badSequence", "initWrongNonceFirst", "sameChannelId",
              "keepaliveBeforeCbor", "ctap1ErrorsAsFrames", "nodeAccessDenied")
    # Faults of the CTAPHID layer: a card has none.
    _FRAMES = ("frameFlood", "sameChannelId", "keepaliveBeforeCbor", "ctap1ErrorsAsFrames")
    _HEX = ("vendorReplyHex", "atrHex")
    # Faults that name the CTAP commands they hit: a command class, or "any".
    _COMMAND_CLASSES = ("endlessKeepAlive", "endlessMoreData")

    @classmethod
    def from_json(cls, data: Any, where: str, transport: str) -> "Faults":
        _expect(isinstance(data, dict), where, "expected an object")
        values: dict[str, Any] = {}
        for name, value in data.items():
            if name in cls._RANGES:
                if name == "keepaliveBeforeVendorReply" and isinstance(value, bool):
                    value = int(value)
                _check_int(value, f"{where}.{name}", *cls._RANGES[name])
            elif name in cls._FLAGS:
                _expect(isinstance(value, bool), f"{where}.{name}", f"expected true or false, got {value!r}")
            elif name in cls._HEX:
                _hex_field(data, name, where)
                _expect(name != "atrHex" or 2 <= len(value) // 2 <= 33, f"{where}.{name}",
                        "an ATR has 2 to 33 bytes")
                # vpcd cannot pass an empty response (pcscd's SCardTransmit would wait for ever), nor
                # can the socket of a card in a USB reader (an empty packet is its end).
                _expect(name != "vendorReplyHex" or value or transport not in CARD_TRANSPORTS, f"{where}.{name}",
                        "a card cannot answer with no bytes at all behind vpcd or a USB reader")
            elif name in cls._COMMAND_CLASSES:
                classes = ("any", "getInfo", "clientPin", "credMgmt")
                _expect(value in classes, f"{where}.{name}", f"expected one of {', '.join(classes)}, got {value!r}")
                _expect(name != "endlessMoreData" or transport in CARD_TRANSPORTS, f"{where}.{name}",
                        "only a card answers in 61xx pieces")
            elif name == "frameFlood":
                _expect(value in FRAME_FLOOD_KINDS, f"{where}.{name}",
                        f"expected {' or '.join(FRAME_FLOOD_KINDS)}, got {value!r}")
            elif name == "errorAnswerOf":
                _expect(value in answerable_command_names() and value != VENDOR_CLASS, f"{where}.{name}",
                        f"expected any, a command class ({', '.join(COMMAND_CLASSES)}) or a CTAP command "
                        f"as the statistics name it (clientPin.getPINRetries), got {value!r}")
            elif name == "loseAnswerOf":
                _expect(value in answerable_command_names(), f"{where}.{name}",
                        f"expected any, a command class ({', '.join(COMMAND_CLASSES)}, vendor) or a command "
                        f"as the statistics name it (credMgmt.deleteCredential), got {value!r}")
            elif name == "omitFields":
                value = cls._omitted_fields(value, f"{where}.{name}")
            elif name == "holdApdu":
                _expect(value in HOLD_APDU_CLASSES, f"{where}.{name}",
                        f"expected one of {', '.join(HOLD_APDU_CLASSES)}, got {value!r}")
            else:
                raise KeyFileError(f"{where}: unknown fault {name!r}")
            values[name] = value
        for name in cls._FRAMES:
            _expect(transport == "hid" or name not in values, f"{where}.{name}", "only a HID key sends frames")
        _expect(transport == "hid" or "nodeAccessDenied" not in values, f"{where}.nodeAccessDenied",
                "only a HID key has a hidraw node")
        _expect("frameFloodFromInit" not in values or "frameFlood" in values, f"{where}.frameFloodFromInit",
                "says when frameFlood starts: give frameFlood too")
        _expect(transport in CARD_TRANSPORTS or "holdApdu" not in values, f"{where}.holdApdu",
                "only a card answers APDUs: give a HID key latencyMs or endlessKeepAlive instead")
        _expect("holdApduMs" not in values or "holdApdu" in values, f"{where}.holdApduMs",
                "says how long holdApdu holds: give holdApdu too")
        _expect(transport in CARD_TRANSPORTS or "selectStatusWord" not in values, f"{where}.selectStatusWord",
                "only a card has an applet to select")
        omitted = values.get("omitFields", [])
        for announced, total in (("announceTotalRPs", "totalRPs"), ("announceTotalCredentials", "totalCredentials")):
            _expect(announced not in values or total not in omitted, f"{where}.{announced}",
                    f"omitFields leaves {total} out: there is nothing to announce")
        return cls(**values)

    @staticmethod
    def _omitted_fields(value: Any, where: str) -> list[str]:
        _expect(isinstance(value, list) and all(isinstance(name, str) for name in value), where,
                f"expected a list of field names, got {value!r}")
        unknown = [name for name in value if name not in OMITTABLE_FIELDS]
        _expect(not unknown, where, f"unknown field(s) {', '.join(map(repr, unknown))} "
                                    f"(known: {', '.join(OMITTABLE_FIELDS)})")
        _expect(len(set(value)) == len(value), where, f"a field named twice in {value!r}")
        return list(value)

    def to_json(self) -> dict:
        return {name: value for name, value in dataclasses.asdict(self).items() if value is not None}


@dataclass(frozen=True)
class OtherProgramSpec:
    """Another program of the desktop, beside the keys and the program under test.

    - pcscExclusive: a PC/SC client that takes the card of reader `slot` for itself
      (SCARD_SHARE_EXCLUSIVE) `delay_ms` after it starts, and keeps it `hold_ms`
      (None: until it is stopped), as GnuPG's scdaemon or a poller does.
    - pcscReset: a PC/SC client that connects to the card of reader `slot`
      `delay_ms` after it starts and resets it as it disconnects.
    - hidBusy: a client of HID key `key` (the key's id) that keeps the key in
      transactions of its own: in mode backToBack getInfo after getInfo, `pause_ms`
      apart, for `hold_ms` (None: until stopped); in mode transaction one request
      that waits for a touch (authenticatorSelection), which comes after `hold_ms`
      (None: never; the program asks again whenever the key gives up waiting).
    """

    kind: str
    slot: Optional[int] = None
    key: Optional[int] = None
    mode: Optional[str] = None
    delay_ms: int = 0
    hold_ms: Optional[int] = None
    pause_ms: int = 0

    @classmethod
    def from_json(cls, data: Any, where: str) -> "OtherProgramSpec":
        _expect(isinstance(data, dict), where, "expected an object")
        kind = data.get("kind")
        _expect(kind in OTHER_PROGRAM_FIELDS, f"{where}.kind",
                f"expected one of {', '.join(OTHER_PROGRAM_FIELDS)}, got {kind!r}")
        _check_known_fields(data, OTHER_PROGRAM_FIELDS[kind], where)
        hold_ms = data.get("holdMs")
        if hold_ms is not None:
            _check_int(hold_ms, f"{where}.holdMs", 0, MAX_HOLD_MS)
        delay_ms = _int_field(data, "delayMs", where, 0, highest=MAX_HOLD_MS)
        if kind != "hidBusy":
            _expect("slot" in data, f"{where}.slot", "missing: which reader")
            return cls(kind, slot=_int_field(data, "slot", where, 0, highest=2 * MAX_READER_ENTRIES - 1),
                       delay_ms=delay_ms, hold_ms=hold_ms)
        _expect("key" in data, f"{where}.key", "missing: which key (its id)")
        mode = data.get("mode", HID_BUSY_MODES[0])
        _expect(mode in HID_BUSY_MODES, f"{where}.mode", f"expected {' or '.join(HID_BUSY_MODES)}, got {mode!r}")
        _expect(mode == "backToBack" or "pauseMs" not in data, f"{where}.pauseMs",
                "only requests back to back pause between them")
        return cls(kind, key=_int_field(data, "key", where, 0, highest=2**31), mode=mode, delay_ms=delay_ms,
                   hold_ms=hold_ms, pause_ms=_int_field(data, "pauseMs", where, 0, highest=MAX_PAUSE_MS))

    def to_json(self) -> dict:
        data: dict[str, Any] = {"kind": self.kind}
        if self.kind == "hidBusy":
            data.update(key=self.key, mode=self.mode)
            if self.pause_ms:
                data["pauseMs"] = self.pause_ms
        else:
            data["slot"] = self.slot
        data["delayMs"] = self.delay_ms
        if self.kind != "pcscReset":
            data["holdMs"] = self.hold_ms
        return data


def parse_latency(data: Any, where: str) -> dict[str, int]:
    _expect(isinstance(data, dict), where, "expected an object")
    for name, value in data.items():
        _expect(name in LATENCY_CLASSES, where,
                f"unknown latency class {name!r} (known: {', '.join(LATENCY_CLASSES)})")
        _expect(_is_int(value) and 0 <= value <= 600_000, f"{where}.{name}",
                f"expected milliseconds, got {value!r}")
    return dict(data)


@dataclass
class KeySpec:
    """One simulated key: its identity, its persistent state and its faults.

    The authenticator changes `pin`, `pin_retries` and `credentials` in place,
    so writing the spec back gives the key's state.
    """

    transport: str = "hid"
    vendor_id: Union[int, str] = MAKER
    product_id: int = 0x0001
    manufacturer: bytes = b"Zelva"
    product: bytes = b"PlovrinMFA"
    usb_serial: bytes = b""
    slot: int = 0
    atr_name: Optional[str] = None
    serial: int = 0
    firmware_version: int = 7
    aaguid: bytes = bytes(16)
    fido2: bool = True
    pin: Optional[str] = None
    pin_retries: int = MAX_PIN_RETRIES
    pin_blocked_answer: str = PIN_BLOCKED_ANSWERS[0]
    max_credentials: int = 25
    credentials: list[CredentialSpec] = field(default_factory=list)
    latency_ms: dict[str, int] = field(default_factory=dict)
    faults: Faults = field(default_factory=Faults)
    plugged: bool = True

    USB_STRINGS = ("manufacturer", "product", "usbSerial")
    KNOWN_FIELDS = _with_hex_siblings(*USB_STRINGS) | {
        "transport", "vendorId", "productId", "slot",
        "atrName", "serial", "firmwareVersion", "aaguid", "fido2", "pin", "pinRetries",
        "pinBlockedAnswer", "maxCredentials", "credentials", "latencyMs", "faults", "plugged", "id"}

    @classmethod
    def from_json(cls, data: Any, where: str) -> "KeySpec":
        _expect(isinstance(data, dict), where, "expected an object")
        _check_known_fields(data, cls.KNOWN_FIELDS, where)
        transport = data.get("transport", "hid")
        _expect(transport in TRANSPORTS, f"{where}.transport", f"expected hid, pcsc or ccid, got {transport!r}")
        vendor_id = data.get("vendorId", MAKER)
        _expect(vendor_id == MAKER or (_is_int(vendor_id) and 0 <= vendor_id <= 0xFFFF),
                f"{where}.vendorId", f"expected a 16-bit number or \"maker\", got {vendor_id!r}")
        atr_name = data.get("atrName")
        _expect(atr_name is None or atr_name == MAKER
                or (isinstance(atr_name, str) and len(atr_name.encode("latin-1", "replace")) == ATR_NAME_LENGTH),
                f"{where}.atrName", f"expected \"maker\" or {ATR_NAME_LENGTH} characters, got {atr_name!r}")
        pin = data.get("pin")
        _expect(pin is None or (isinstance(pin, str) and 4 <= len(pin.encode()) <= 63),
                f"{where}.pin", "expected null or a PIN of 4 to 63 bytes")
        pin_blocked_answer = data.get("pinBlockedAnswer", PIN_BLOCKED_ANSWERS[0])
        _expect(pin_blocked_answer in PIN_BLOCKED_ANSWERS, f"{where}.pinBlockedAnswer",
                f"expected {' or '.join(PIN_BLOCKED_ANSWERS)}, got {pin_blocked_answer!r}")
        fido2 = data.get("fido2", True)
        _expect(isinstance(fido2, bool), f"{where}.fido2", "expected true or false")
        plugged = data.get("plugged", True)
        _expect(isinstance(plugged, bool), f"{where}.plugged", "expected true or false")
        credentials = data.get("credentials", [])
        _expect(isinstance(credentials, list), f"{where}.credentials", "expected a list")
        usb_strings = {name: _bytes_field(data, name, where, default) or b""
                       for name, default in zip(cls.USB_STRINGS, (b"Zelva", b"PlovrinMFA", b""))}
        for name, value in usb_strings.items():
            _expect(len(value) <= MAX_USB_STRING_BYTES, f"{where}.{name}",
                    f"a USB string has at most {MAX_USB_STRING_BYTES} bytes here, got {len(value)}")
        return cls(
            transport=transport,
            vendor_id=vendor_id,
            product_id=_int_field(data, "productId", where, 0x0001, highest=0xFFFF),
            manufacturer=usb_strings["manufacturer"],
            product=usb_strings["product"],
            usb_serial=usb_strings["usbSerial"],
            slot=_int_field(data, "slot", where, 0, highest=15),
            atr_name=atr_name,
            serial=_int_field(data, "serial", where, 0),
            firmware_version=_int_field(data, "firmwareVersion", where, 7, highest=2**32 - 1),
            aaguid=_hex_field(data, "aaguid", where, "00" * 16, length=16),
            fido2=fido2,
            pin=pin,
            pin_retries=_int_field(data, "pinRetries", where, MAX_PIN_RETRIES, highest=MAX_PIN_RETRIES),
            pin_blocked_answer=pin_blocked_answer,
            max_credentials=_int_field(data, "maxCredentials", where, 25, highest=1000),
            credentials=[CredentialSpec.from_json(c, f"{where}.credentials[{i}]")
                         for i, c in enumerate(credentials)],
            latency_ms=parse_latency(data.get("latencyMs", {}), f"{where}.latencyMs"),
            faults=Faults.from_json(data.get("faults", {}), f"{where}.faults", transport),
            plugged=plugged,
        )

    def to_json(self) -> dict:
        data: dict[str, Any] = {"transport": self.transport}
        if self.transport == "hid":
            data.update(vendorId=self.vendor_id, productId=self.product_id)
            data.update(byte_string_json("manufacturer", self.manufacturer))
            data.update(byte_string_json("product", self.product))
            if self.usb_serial:
                data.update(byte_string_json("usbSerial", self.usb_serial))
        else:
            data["slot"] = self.slot
            if self.atr_name is not None:
                data["atrName"] = self.atr_name
        data.update(serial=self.serial, firmwareVersion=self.firmware_version,
                    aaguid=self.aaguid.hex(), fido2=self.fido2, pin=self.pin,
                    pinRetries=self.pin_retries)
        if self.pin_blocked_answer != PIN_BLOCKED_ANSWERS[0]:
            data["pinBlockedAnswer"] = self.pin_blocked_answer
        data.update(maxCredentials=self.max_credentials, credentials=[c.to_json() for c in self.credentials])
        if self.latency_ms:
            data["latencyMs"] = dict(self.latency_ms)
        faults = self.faults.to_json()
        if faults:
            data["faults"] = faults
        data["plugged"] = self.plugged
        return data

    def resolved_vendor_id(self, settings: BuildSettings) -> int:
        return settings.vendor_id if self.vendor_id == MAKER else int(self.vendor_id)

    def resolved_atr_name(self, settings: BuildSettings) -> Optional[bytes]:
        """The 13-byte name of the maker's ATR, or None for a foreign token."""
        if self.atr_name is None:
            return None
        name = settings.product_name if self.atr_name == MAKER else self.atr_name
        return name.encode("latin-1")

    def latency_for(self, latency_class: str) -> int:
        return self.latency_ms.get(latency_class, self.latency_ms.get("default", 0))


def default_reader_name(entry: int) -> bytes:
    """The name of vpcd entry `entry` when the key file names none: "Virtual PCD A", "Virtual PCD B", ..."""
    return f"Virtual PCD {chr(ord('A') + entry)}".encode()


def reader_entry_name(data: Any, where: str) -> bytes:
    """The name of one vpcd entry, {"name": text} or {"nameHex": hex}, as the key file and control ops give it."""
    _expect(isinstance(data, dict), where, "expected an object with name or nameHex")
    _check_known_fields(data, _with_hex_siblings("name"), where)
    name = _bytes_field(data, "name", where, None)
    _expect(name is not None, where, "give name or nameHex")
    check_reader_name(name, where)
    return name


@dataclass
class KeyFile:
    """A whole key file: the reader service, its readers and the keys in file order.

    `pcscd` as the file gives it: None leaves it to the readers (a private pcscd
    when there are some); true with no readers asks for a pcscd without readers.
    The readers come from vpcd entries, each giving two; the file gives a count
    (`readers`, entries named "Virtual PCD A", ...) or names them
    (`readerEntries`). `held_readers` are the slots a client of the equipment
    keeps in a transaction; `other_programs` run beside the keys from the start.
    """

    keys: list[KeySpec]
    readers: int = DEFAULT_READER_COUNT
    pcscd: Optional[bool] = None
    reader_names: Optional[list[bytes]] = None     # per vpcd entry, when the file names them
    held_readers: list[int] = field(default_factory=list)
    other_programs: list[OtherProgramSpec] = field(default_factory=list)

    @classmethod
    def from_json(cls, data: Any) -> "KeyFile":
        _expect(isinstance(data, dict), "key file", "expected an object")
        _check_known_fields(data, frozenset({"keys", "readers", "pcscd", "readerEntries", "heldReaders",
                                       "otherPrograms"}),
                            "key file")
        keys = data.get("keys", [])
        _expect(isinstance(keys, list), "keys", "expected a list")
        reader_names = None
        if "readerEntries" in data:
            _expect("readers" not in data, "key file", "give readers or readerEntries, not both")
            entries = data["readerEntries"]
            _expect(isinstance(entries, list) and len(entries) <= MAX_READER_ENTRIES, "readerEntries",
                    f"expected a list of at most {MAX_READER_ENTRIES} vpcd entries")
            reader_names = [reader_entry_name(entry, f"readerEntries[{index}]") for index, entry in enumerate(entries)]
            _expect(len(set(reader_names)) == len(reader_names), "readerEntries",
                    "two entries of one name: pcscd would list two readers of that name")
            readers = 2 * len(reader_names)
        else:
            readers = _int_field(data, "readers", "key file", DEFAULT_READER_COUNT, highest=2 * MAX_READER_ENTRIES)
        pcscd = data.get("pcscd")
        _expect(pcscd is None or isinstance(pcscd, bool), "key file.pcscd",
                f"expected true or false, got {pcscd!r}")
        _expect(pcscd is not False or readers == 0, "key file.pcscd",
                f"the {readers} readers need a pcscd: false goes only with \"readers\": 0")
        held = data.get("heldReaders", [])
        _expect(isinstance(held, list) and all(_is_int(slot) for slot in held) and len(set(held)) == len(held),
                "heldReaders", f"expected a list of distinct reader slots, got {held!r}")
        programs = data.get("otherPrograms", [])
        _expect(isinstance(programs, list), "otherPrograms", "expected a list")
        key_file = cls(keys=[KeySpec.from_json(k, f"keys[{i}]") for i, k in enumerate(keys)],
                       readers=readers, pcscd=pcscd, reader_names=reader_names, held_readers=list(held),
                       other_programs=[OtherProgramSpec.from_json(program, f"otherPrograms[{index}]")
                                       for index, program in enumerate(programs)])
        key_file._check_slots()
        return key_file

    @classmethod
    def load(cls, path: Path) -> "KeyFile":
        try:
            data = json.loads(Path(path).read_text())
        except json.JSONDecodeError as error:
            raise KeyFileError(f"{path}: not JSON: {error}") from None
        return cls.from_json(data)

    @property
    def runs_pcscd(self) -> bool:
        return self.readers > 0 if self.pcscd is None else self.pcscd

    @property
    def reader_slots(self) -> int:
        """vpcd gives readers in pairs: the reader count rounded up to even."""
        return self.readers + self.readers % 2

    @property
    def entry_names(self) -> list[bytes]:
        """The name of each vpcd entry, in the order of the readers."""
        if self.reader_names is not None:
            return list(self.reader_names)
        return [default_reader_name(entry) for entry in range(self.reader_slots // 2)]

    def _check_slots(self) -> None:
        taken: set[tuple[str, int]] = set()
        for index, key in enumerate(self.keys):
            if key.transport not in CARD_TRANSPORTS or not key.plugged:
                continue
            where = f"keys[{index}].slot"
            # A CCID reader is the kernel stage's, not one of these: its number is the key file's to give.
            _expect(key.transport == "ccid" or key.slot < self.reader_slots, where,
                    f"slot {key.slot} needs more readers than the {self.readers} configured")
            _expect((key.transport, key.slot) not in taken, where, f"slot {key.slot} already holds a token")
            taken.add((key.transport, key.slot))
        for slot in self.held_readers:
            _expect(0 <= slot < self.reader_slots, "heldReaders",
                    f"slot {slot} needs more readers than the {self.readers} configured")
        for index, program in enumerate(self.other_programs):
            where = f"otherPrograms[{index}]"
            if program.slot is not None:
                _expect(program.slot < self.reader_slots, f"{where}.slot",
                        f"slot {program.slot} needs more readers than the {self.readers} configured")
            if program.key is not None:
                _expect(program.key < len(self.keys) and self.keys[program.key].transport == "hid", f"{where}.key",
                        f"key {program.key} is no HID key of this file")

    def header_json(self) -> dict:
        """The fields besides the keys, as the file gave them."""
        header: dict[str, Any] = {}
        if self.reader_names is not None:
            header["readerEntries"] = [byte_string_json("name", name) for name in self.reader_names]
        else:
            header["readers"] = self.readers
        if self.pcscd is not None:
            header["pcscd"] = self.pcscd
        if self.held_readers:
            header["heldReaders"] = list(self.held_readers)
        if self.other_programs:
            header["otherPrograms"] = [program.to_json() for program in self.other_programs]
        return header

    def to_json(self) -> dict:
        return {**self.header_json(), "keys": [key.to_json() for key in self.keys]}
