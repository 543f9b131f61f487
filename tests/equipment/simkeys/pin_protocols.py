"""The authenticator's side of PIN/UV auth protocols one and two.

Both agree on a shared secret by ECDH on P-256 with a key pair the
authenticator regenerates at power-up and after a wrong PIN; they differ in how
the secret becomes keys, in the cipher's IV and in the length of an
authentication tag.
"""

from __future__ import annotations

import hashlib
import hmac
import os
from typing import Any

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from .ctap_status import CtapError, CtapStatus

COSE_KTY_EC2 = 2
COSE_ALG_ECDH_ES_HKDF_256 = -25
COSE_CRV_P256 = 1
AES_BLOCK = 16


def cose_public_key(public_key: ec.EllipticCurvePublicKey, algorithm: int) -> dict[int, Any]:
    numbers = public_key.public_numbers()
    return {1: COSE_KTY_EC2, 3: algorithm, -1: COSE_CRV_P256,
            -2: numbers.x.to_bytes(32, "big"), -3: numbers.y.to_bytes(32, "big")}


def _peer_public_key(cose_key: Any) -> ec.EllipticCurvePublicKey:
    if not isinstance(cose_key, dict):
        raise CtapError(CtapStatus.INVALID_PARAMETER)
    x, y = cose_key.get(-2), cose_key.get(-3)
    if cose_key.get(1) != COSE_KTY_EC2 or cose_key.get(-1) != COSE_CRV_P256 \
            or not isinstance(x, bytes) or not isinstance(y, bytes) or len(x) != 32 or len(y) != 32:
        raise CtapError(CtapStatus.INVALID_PARAMETER)
    try:
        return ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                             ec.SECP256R1()).public_key()
    except ValueError:  # not a point on the curve
        raise CtapError(CtapStatus.INVALID_PARAMETER) from None


def _aes_cbc(key: bytes, iv: bytes, data: bytes, encrypt: bool) -> bytes:
    if len(data) % AES_BLOCK:
        raise CtapError(CtapStatus.INVALID_PARAMETER)
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    operation = cipher.encryptor() if encrypt else cipher.decryptor()
    return operation.update(data) + operation.finalize()


def _hkdf(secret: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=info).derive(secret)


class PinProtocol:
    """Protocol one; protocol two overrides the parts that differ."""

    version = 1
    tag_length = 16

    def __init__(self) -> None:
        self.regenerate()

    def regenerate(self) -> None:
        self._key_pair = ec.generate_private_key(ec.SECP256R1())

    def key_agreement(self) -> dict[int, Any]:
        return cose_public_key(self._key_pair.public_key(), COSE_ALG_ECDH_ES_HKDF_256)

    def shared_secret(self, peer_cose_key: Any) -> bytes:
        z = self._key_pair.exchange(ec.ECDH(), _peer_public_key(peer_cose_key))
        return self.kdf(z)

    def kdf(self, z: bytes) -> bytes:
        return hashlib.sha256(z).digest()

    def encrypt(self, secret: bytes, plaintext: bytes) -> bytes:
        return _aes_cbc(secret, bytes(AES_BLOCK), plaintext, encrypt=True)

    def decrypt(self, secret: bytes, ciphertext: bytes) -> bytes:
        return _aes_cbc(secret, bytes(AES_BLOCK), ciphertext, encrypt=False)

    def authenticate(self, key: bytes, message: bytes) -> bytes:
        return hmac.new(self._hmac_key(key), message, hashlib.sha256).digest()[:self.tag_length]

    def verify(self, key: bytes, message: bytes, tag: Any) -> bool:
        return isinstance(tag, bytes) and len(tag) == self.tag_length \
            and hmac.compare_digest(self.authenticate(key, message), tag)

    def _hmac_key(self, key: bytes) -> bytes:
        return key


class PinProtocolTwo(PinProtocol):
    """Protocol two: HKDF-derived HMAC and AES keys, random IVs, full tags."""

    version = 2
    tag_length = 32

    def kdf(self, z: bytes) -> bytes:
        return _hkdf(z, b"CTAP2 HMAC key") + _hkdf(z, b"CTAP2 AES key")

    def encrypt(self, secret: bytes, plaintext: bytes) -> bytes:
        iv = os.urandom(AES_BLOCK)
        return iv + _aes_cbc(self._aes_key(secret), iv, plaintext, encrypt=True)

    def decrypt(self, secret: bytes, ciphertext: bytes) -> bytes:
        if len(ciphertext) < AES_BLOCK:
            raise CtapError(CtapStatus.INVALID_PARAMETER)
        return _aes_cbc(self._aes_key(secret), ciphertext[:AES_BLOCK], ciphertext[AES_BLOCK:],
                        encrypt=False)

    def _hmac_key(self, key: bytes) -> bytes:
        # A shared secret is HMAC key || AES key; a PIN token is used whole.
        return key[:32]

    @staticmethod
    def _aes_key(secret: bytes) -> bytes:
        return secret[32:]


def make_pin_protocols() -> dict[int, PinProtocol]:
    """The protocols a key offers, in the order getInfo lists them."""
    return {2: PinProtocolTwo(), 1: PinProtocol()}
