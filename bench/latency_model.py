"""How long a simulated key takes per command class, to model a real USB key.

The same latencies serve the program and the peer. The values are those of a
typical USB FIDO2 key of today (a secure element behind a full-speed HID
interface, one 64-byte report per 1 ms poll):
"""

from __future__ import annotations

# Command class -> milliseconds, as the key file's "latencyMs" takes them.
LATENCY_MS: dict[str, int] = {
    "getInfo": 5,
    "vendor": 3,
    "credMgmt": 30,
    "clientPin": 80,
    "default": 10,
}

# Why each value, for the results page.
RATIONALE: dict[str, str] = {
    "getInfo": "a reply of about 200 bytes: four HID reports, no cryptography",
    "vendor": "one short APDU and an 8-byte answer read from the key's memory",
    "credMgmt": "each call checks the token's HMAC and reads one record from flash",
    "clientPin": "getKeyAgreement makes an ECDH key pair; the PIN token costs an ECDH, "
                 "a decryption and a PIN hash check. getPINRetries falls in the same class "
                 "and so is charged too much",
    "default": "any other command (none is sent in these benchmarks)",
}

