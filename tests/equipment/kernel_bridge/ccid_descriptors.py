"""What the simulated CCID reader tells the host about itself: its USB identity, and the
interface and endpoint descriptors its FunctionFS function writes to ep0.

A reader is described by a JSON file (`readerN.json`, see readers.py):

    {"vendorId": 1254, "productId": 22544,          the USB ids (here 04E6:5810, which
                                                    libccid's Info.plist lists)
     "manufacturer": "Identive", "product": "...",  the device's USB strings
     "serial": "53311", "interface": null,          the serial string and the interface's
     "bcdDevice": 256}                              string (optional), the device release

The interface is a plain contact reader of one slot, as the CCID class
specification 1.1 describes it: class 0x0B, bulk OUT, bulk IN and an
interrupt IN endpoint, full speed (64-byte bulk packets), and the 54-byte
class descriptor with T=0 and T=1, automatic voltage, clock, baud rate,
parameters and PPS, and the extended APDU level (dwFeatures 0x000400FE).
dwMaxCCIDMessageLength allows an extended APDU in one message, so the host
never chains a command or answer over several messages.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

# FunctionFS (linux/usb/functionfs.h)
DESCRIPTORS_MAGIC_V2 = 3
STRINGS_MAGIC = 2
HAS_FS_DESC = 1
ENGLISH = 0x0409

BULK_PACKET_SIZE = 64          # full speed
INTERRUPT_PACKET_SIZE = 8
INTERRUPT_INTERVAL_MS = 16
CCID_CLASS = 0x0B
FEATURES = 0x000400FE
MAX_MESSAGE_LENGTH = 10 + 65536 + 3    # a header, an extended APDU's data and its Lc/Le extras
DEFAULT_CLOCK_KHZ = 4000
DATA_RATE = 10752                      # bits/s at 4 MHz with Fi/Di 372/1
MAX_DATA_RATE = 344086
MAX_IFSD = 254


class ReaderInfoError(ValueError):
    """A reader's description is missing or malformed."""


@dataclass(frozen=True)
class ReaderInfo:
    vendor_id: int
    product_id: int
    manufacturer: str
    product: str
    serial: str
    interface: Optional[str] = None
    bcd_device: int = 0x0100

    @classmethod
    def read(cls, path: Path) -> "ReaderInfo":
        try:
            data: Any = json.loads(path.read_text())
            return cls(int(data["vendorId"]), int(data["productId"]), str(data["manufacturer"]),
                       str(data["product"]), str(data["serial"]), data.get("interface"),
                       int(data.get("bcdDevice", 0x0100)))
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise ReaderInfoError(f"{path}: {error}") from None


def ccid_class_descriptor() -> bytes:
    descriptor = struct.pack(
        "<BBHBBIIIBIIBIIIIIBBHBB",
        54, 0x21, 0x0110,      # bLength, bDescriptorType (CCID), bcdCCID 1.10
        0,                     # bMaxSlotIndex: one slot
        0x07,                  # bVoltageSupport: 5 V, 3 V, 1.8 V
        0x03,                  # dwProtocols: T=0, T=1
        DEFAULT_CLOCK_KHZ, DEFAULT_CLOCK_KHZ,
        0,                     # bNumClockSupported: the default only
        DATA_RATE, MAX_DATA_RATE,
        0,                     # bNumDataRatesSupported: any in range
        MAX_IFSD,
        0,                     # dwSynchProtocols
        0,                     # dwMechanical
        FEATURES,
        MAX_MESSAGE_LENGTH,
        0xFF, 0xFF,            # bClassGetResponse, bClassEnvelope: echo the APDU's class
        0,                     # wLcdLayout: no display
        0,                     # bPINSupport: no PIN pad
        1)                     # bMaxCCIDBusySlots
    assert len(descriptor) == 54
    return descriptor


def _endpoint(address: int, attributes: int, packet_size: int, interval: int) -> bytes:
    return struct.pack("<BBBBHB", 7, 0x05, address, attributes, packet_size, interval)


def function_descriptors(has_interface_string: bool) -> bytes:
    """ep0's descriptors blob: the interface, its class descriptor and its three endpoints, in the
    order FunctionFS numbers their files: ep1 bulk OUT, ep2 bulk IN, ep3 interrupt IN."""
    descriptors = [
        struct.pack("<BBBBBBBBB", 9, 0x04, 0, 0, 3, CCID_CLASS, 0, 0, 1 if has_interface_string else 0),
        ccid_class_descriptor(),
        _endpoint(0x01, 0x02, BULK_PACKET_SIZE, 0),
        _endpoint(0x82, 0x02, BULK_PACKET_SIZE, 0),
        _endpoint(0x83, 0x03, INTERRUPT_PACKET_SIZE, INTERRUPT_INTERVAL_MS),
    ]
    body = struct.pack("<I", len(descriptors)) + b"".join(descriptors)
    return struct.pack("<III", DESCRIPTORS_MAGIC_V2, 12 + len(body), HAS_FS_DESC) + body


def function_strings(interface: Optional[str]) -> bytes:
    """ep0's strings blob: the interface's string in English, or no string at all."""
    if interface is None:
        return struct.pack("<IIII", STRINGS_MAGIC, 16, 0, 0)
    body = struct.pack("<H", ENGLISH) + interface.encode() + b"\0"
    return struct.pack("<IIII", STRINGS_MAGIC, 16 + len(body), 1, 1) + body
