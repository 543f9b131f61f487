"""A simulated key's description beside its node: `<dir>/hidrawN.info`, lines of
key=value, the ids in decimal and the USB strings in hex (see simkeys/hid_node.py)."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path


class NodeInfoError(ValueError):
    """The description is missing or malformed."""


@dataclass(frozen=True)
class NodeInfo:
    vendor_id: int
    product_id: int
    manufacturer: bytes
    product: bytes
    serial: bytes

    @classmethod
    def read(cls, path: Path) -> "NodeInfo":
        try:
            lines = path.read_text().splitlines()
        except OSError as error:
            raise NodeInfoError(f"{path}: {error.strerror}") from None
        fields = dict(line.split("=", 1) for line in lines if "=" in line)
        try:
            return cls(int(fields["vendor_id"]), int(fields["product_id"]),
                       bytes.fromhex(fields.get("manufacturer", "")), bytes.fromhex(fields.get("product", "")),
                       bytes.fromhex(fields.get("serial", "")))
        except (KeyError, ValueError) as error:
            raise NodeInfoError(f"{path}: malformed ({error})") from None

    @property
    def hid_name(self) -> bytes:
        """The name usbhid gives a USB device: "manufacturer product", or the one there is."""
        return b" ".join(part for part in (self.manufacturer, self.product) if part)
