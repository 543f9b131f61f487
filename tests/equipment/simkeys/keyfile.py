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

MAX_PIN_RETRIES = 8
DEFAULT_READER_COUNT = 2
MAKER = "maker"
ATR_NAME_LENGTH = 13
LATENCY_CLASSES = ("default", "getInfo", "clientPin", "credMgmt", "vendor")
TRANSPORTS = ("hid", "pcsc")
# What the PIN mismatch that takes the retry counter to 0 answers: CTAP 2.1's
# PIN_BLOCKED, or PIN_INVALID as CTAP 2.0 keys do.
PIN_BLOCKED_ANSWERS = ("pinBlocked", "pinInvalid")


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
    """One resident credential."""

    rp_id: str
    user_id: bytes
    credential_id: bytes
    user_name: Optional[str] = None
    display_name: Optional[str] = None
    rp_name: Optional[str] = None
    cred_protect: Optional[int] = None

    @classmethod
    def from_json(cls, data: Any, where: str) -> "CredentialSpec":
        _expect(isinstance(data, dict), where, "expected an object")
        rp_id = _str_field(data, "rpId", where, None)
        _expect(bool(rp_id), f"{where}.rpId", "missing")
        credential_id = _hex_field(data, "credentialId", where)
        _expect(len(credential_id) > 0, f"{where}.credentialId", "empty")
        cred_protect = data.get("credProtect")
        _expect(cred_protect is None or cred_protect in (1, 2, 3),
                f"{where}.credProtect", "expected 1, 2 or 3")
        return cls(rp_id=rp_id,
                   user_id=_hex_field(data, "userId", where, ""),
                   credential_id=credential_id,
                   user_name=_str_field(data, "userName", where, None),
                   display_name=_str_field(data, "displayName", where, None),
                   rp_name=_str_field(data, "rpName", where, None),
                   cred_protect=cred_protect)

    def to_json(self) -> dict:
        data: dict[str, Any] = {"rpId": self.rp_id}
        if self.rp_name is not None:
            data["rpName"] = self.rp_name
        data["userId"] = self.user_id.hex()
        if self.user_name is not None:
            data["userName"] = self.user_name
        if self.display_name is not None:
            data["displayName"] = self.display_name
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

    # Integer faults and their ranges; a boolean given for a count means 1.
    _RANGES = {
        "vendorStatusWord": (0, 0xFFFF),
        "vendorReplyLength": (0, 4096),
        "hidErrorFrame": (0, 0xFF),
        "vanishAfterCommands": (0, 2**31),
        "otherChannelFrames": (0, 1000),
        "keepaliveBeforeVendorReply": (0, 1000),
        "declaredLength": (0, 0xFFFF),
    }
    _FLAGS = ("vendorNoReply", "noInitReply", "badSequence", "initWrongNonceFirst")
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
                # vpcd cannot pass an empty response: pcscd's SCardTransmit would wait for ever.
                _expect(name != "vendorReplyHex" or value or transport != "pcsc", f"{where}.{name}",
                        "a card cannot answer with no bytes at all behind vpcd")
            elif name in cls._COMMAND_CLASSES:
                classes = ("any", "getInfo", "clientPin", "credMgmt")
                _expect(value in classes, f"{where}.{name}", f"expected one of {', '.join(classes)}, got {value!r}")
                _expect(name != "endlessMoreData" or transport == "pcsc", f"{where}.{name}",
                        "only a card answers in 61xx pieces")
            else:
                raise KeyFileError(f"{where}: unknown fault {name!r}")
            values[name] = value
        return cls(**values)

    def to_json(self) -> dict:
        return {name: value for name, value in dataclasses.asdict(self).items() if value is not None}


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
    manufacturer: str = "Zelva"
    product: str = "PlovrinMFA"
    usb_serial: str = ""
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

    KNOWN_FIELDS = frozenset((
        "transport", "vendorId", "productId", "manufacturer", "product", "usbSerial", "slot",
        "atrName", "serial", "firmwareVersion", "aaguid", "fido2", "pin", "pinRetries",
        "pinBlockedAnswer", "maxCredentials", "credentials", "latencyMs", "faults", "plugged", "id"))

    @classmethod
    def from_json(cls, data: Any, where: str) -> "KeySpec":
        _expect(isinstance(data, dict), where, "expected an object")
        unknown = sorted(set(data) - cls.KNOWN_FIELDS)
        _expect(not unknown, where, f"unknown field(s) {', '.join(unknown)}")
        transport = data.get("transport", "hid")
        _expect(transport in TRANSPORTS, f"{where}.transport", f"expected hid or pcsc, got {transport!r}")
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
        return cls(
            transport=transport,
            vendor_id=vendor_id,
            product_id=_int_field(data, "productId", where, 0x0001, highest=0xFFFF),
            manufacturer=_str_field(data, "manufacturer", where, "Zelva") or "",
            product=_str_field(data, "product", where, "PlovrinMFA") or "",
            usb_serial=_str_field(data, "usbSerial", where, "") or "",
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
            data.update(vendorId=self.vendor_id, productId=self.product_id,
                        manufacturer=self.manufacturer, product=self.product)
            if self.usb_serial:
                data["usbSerial"] = self.usb_serial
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


@dataclass
class KeyFile:
    """A whole key file: the reader service, its reader count and the keys in file order.

    `pcscd` as the file gives it: None leaves it to the readers (a private pcscd
    when there are some); true with no readers asks for a pcscd without readers.
    """

    keys: list[KeySpec]
    readers: int = DEFAULT_READER_COUNT
    pcscd: Optional[bool] = None

    @classmethod
    def from_json(cls, data: Any) -> "KeyFile":
        _expect(isinstance(data, dict), "key file", "expected an object")
        unknown = sorted(set(data) - {"keys", "readers", "pcscd"})
        _expect(not unknown, "key file", f"unknown field(s) {', '.join(unknown)}")
        keys = data.get("keys", [])
        _expect(isinstance(keys, list), "keys", "expected a list")
        readers = _int_field(data, "readers", "key file", DEFAULT_READER_COUNT, highest=16)
        pcscd = data.get("pcscd")
        _expect(pcscd is None or isinstance(pcscd, bool), "key file.pcscd",
                f"expected true or false, got {pcscd!r}")
        _expect(pcscd is not False or readers == 0, "key file.pcscd",
                f"the {readers} readers need a pcscd: false goes only with \"readers\": 0")
        key_file = cls(keys=[KeySpec.from_json(k, f"keys[{i}]") for i, k in enumerate(keys)],
                       readers=readers, pcscd=pcscd)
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

    def _check_slots(self) -> None:
        taken: set[int] = set()
        for index, key in enumerate(self.keys):
            if key.transport != "pcsc" or not key.plugged:
                continue
            where = f"keys[{index}].slot"
            _expect(key.slot < self.reader_slots, where,
                    f"slot {key.slot} needs more readers than the {self.readers} configured")
            _expect(key.slot not in taken, where, f"slot {key.slot} already holds a token")
            taken.add(key.slot)

    def header_json(self) -> dict:
        """The fields besides the keys, as the file gave them."""
        header: dict[str, Any] = {"readers": self.readers}
        if self.pcscd is not None:
            header["pcscd"] = self.pcscd
        return header

    def to_json(self) -> dict:
        return {**self.header_json(), "keys": [key.to_json() for key in self.keys]}
