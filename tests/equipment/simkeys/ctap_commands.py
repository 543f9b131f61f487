"""The names of CTAP commands and subcommands, as the statistics and the key file's faults use them.

A CTAP command is named by CTAP 2.1 ("getInfo", "credMgmt", ...); the
clientPIN and credential-management commands by their subcommand as well
("clientPin.getPINRetries", "credMgmt.deleteCredential"). Commands fall into
the classes that latencies and faults name: getInfo, clientPin, credMgmt and
default; the maker's vendor command is the class vendor.
"""

from __future__ import annotations

COMMAND_NAMES = {
    0x01: "makeCredential", 0x02: "getAssertion", 0x04: "getInfo", 0x06: "clientPin",
    0x07: "reset", 0x08: "getNextAssertion", 0x09: "bioEnrollment", 0x0A: "credMgmt",
    0x0B: "selection", 0x0C: "largeBlobs", 0x0D: "config", 0x41: "credMgmt",
}

CLIENT_PIN_SUBCOMMANDS = {
    0x01: "getPINRetries",
    0x02: "getKeyAgreement",
    0x03: "setPIN",
    0x04: "changePIN",
    0x05: "getPinToken",
    0x06: "getPinUvAuthTokenUsingUvWithPermissions",
    0x07: "getUVRetries",
    0x09: "getPinUvAuthTokenUsingPinWithPermissions",
}

CREDENTIAL_MANAGEMENT_SUBCOMMANDS = {
    0x01: "getCredsMetadata",
    0x02: "enumerateRPsBegin",
    0x03: "enumerateRPsGetNextRP",
    0x04: "enumerateCredentialsBegin",
    0x05: "enumerateCredentialsGetNextCredential",
    0x06: "deleteCredential",
    0x07: "updateUserInformation",
}

COMMAND_CLASSES = ("getInfo", "clientPin", "credMgmt")
VENDOR_CLASS = "vendor"


def subcommand_name(table: dict[int, str], subcommand: object) -> str:
    return table.get(subcommand, f"subcommand{subcommand!r}") if isinstance(subcommand, int) \
        else f"subcommand{subcommand!r}"


def answerable_command_names() -> frozenset[str]:
    """Every name a fault may give to pick the commands it hits: "any", a class, or one command."""
    commands = {f"clientPin.{name}" for name in CLIENT_PIN_SUBCOMMANDS.values()} \
        | {f"credMgmt.{name}" for name in CREDENTIAL_MANAGEMENT_SUBCOMMANDS.values()}
    return frozenset({"any", VENDOR_CLASS, *COMMAND_CLASSES, *commands})
