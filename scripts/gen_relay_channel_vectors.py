#!/usr/bin/env python3
"""Writes tarvel/relay/testdata/relay_channel_vectors.json: known answers for the relay's end-to-end
channel (context layout, handshake digest and message layout, key derivation, record bytes),
computed independently with hashlib, hmac and the cryptography package's AES-GCM."""
import hashlib
import hmac
import json
import pathlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = 0xF4D2A9C1
SCHEME = 0x0102
TAG = b"TarvelPQ"


def sha256(b):
    return hashlib.sha256(b).digest()


def hkdf_sha256(secret, salt, info, length):
    prk = hmac.new(salt, secret, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def field(b):
    return struct.pack("<H", len(b)) + b


responder = bytes([0x11]) * 32
initiator = bytes([0x22]) * 32
context = struct.pack("<I", MAGIC) + responder + initiator

identity_key = bytes((i * 7 + 3) & 0xFF for i in range(1312))
kem_public_key = bytes((i * 3) & 0xFF for i in range(1184))
digest = sha256(b"tarvel-relay-e2e-dilithium2-mlkem768-v1" + context + TAG + struct.pack("<H", SCHEME) +
                field(identity_key) + field(kem_public_key) + field(b""))
signature = bytes([0x5A]) * 2420
message = TAG + struct.pack("<H", SCHEME) + field(identity_key) + field(kem_public_key) + field(b"") + field(signature)

shared_secret = bytes(range(32))
message1 = b"first message"
message2 = b"second message"
key = hkdf_sha256(shared_secret, sha256(context + message1 + message2), b"tarvel-relay-e2e-mlkem768-aesgcm-v1", 32)


def record(role, seq, plaintext):
    nonce = bytes([role, 0, 0, 0]) + struct.pack("<Q", seq)
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    return struct.pack("<I", len(sealed)) + nonce + sealed


plain0 = b"hello through the gateway"
plain1 = b"and again"
records = record(1, 0, plain0) + record(1, 1, plain1)

vectors = {
    "magic": MAGIC,
    "responder": responder.hex(),
    "initiator": initiator.hex(),
    "context": context.hex(),
    "handshake": {
        "identity_key": identity_key.hex(),
        "kem_public_key": kem_public_key.hex(),
        "digest": digest.hex(),
        "signature": signature.hex(),
        "message": message.hex(),
    },
    "key": {
        "shared_secret": shared_secret.hex(),
        "message1": message1.hex(),
        "message2": message2.hex(),
        "key": key.hex(),
    },
    "records": {"role": 1, "plain0": plain0.hex(), "plain1": plain1.hex(), "wire": records.hex()},
}

out = pathlib.Path(__file__).resolve().parent.parent / "tarvel/relay/testdata/relay_channel_vectors.json"
out.write_text(json.dumps(vectors, indent=1) + "\n")
