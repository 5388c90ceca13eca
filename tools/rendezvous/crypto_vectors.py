#!/usr/bin/env python3
"""Cross-check of the rendezvous crypto, independent of the C++ code: prints the fixed
vectors that the rendezvous tests hold (key agreement with big-endian keys, the Blowfish-256
CFB64 cipher from the fixed initialisation vector). Needs the Python cryptography package.

Usage: python3 tools/rendezvous/crypto_vectors.py
"""
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher
from cryptography.hazmat.primitives import serialization

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:  # older releases keep them among the ordinary ones
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
    from cryptography.hazmat.primitives.ciphers.modes import CFB

IV = bytes([0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF])
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def clamped(seed):
    scalar = bytearray(seed)
    scalar[0] &= 248
    scalar[31] &= 127
    scalar[31] |= 64
    return bytes(scalar)


def big_endian(little):
    return bytes(reversed(little))


def show(name, data):
    print(f"{name} ({len(data)}):")
    for i in range(0, len(data), 16):
        print("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")


alice = clamped(bytes(range(1, 33)))
bob = clamped(bytes(range(101, 133)))
alice_key = X25519PrivateKey.from_private_bytes(alice)
bob_key = X25519PrivateKey.from_private_bytes(bob)
alice_public = alice_key.public_key().public_bytes(*RAW)
bob_public = bob_key.public_key().public_bytes(*RAW)
shared = alice_key.exchange(X25519PublicKey.from_public_bytes(bob_public))

# The private scalars and the keys as they travel: big-endian numbers.
show("alice private, big-endian", big_endian(alice))
show("alice public, big-endian", big_endian(alice_public))
show("bob private, big-endian", big_endian(bob))
show("bob public, big-endian", big_endian(bob_public))
show("session key, big-endian", big_endian(shared))

# A keep-alive of session 0x01020304, ciphered with the session key.
packet = bytes([5, 1, 2, 3, 4]) + bytes(85)
encryptor = Cipher(Blowfish(big_endian(shared)), CFB(IV)).encryptor()
show("keep-alive ciphered", encryptor.update(packet) + encryptor.finalize())
