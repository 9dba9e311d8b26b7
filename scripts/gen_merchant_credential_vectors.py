#!/usr/bin/env python3
"""Writes tarvel/merchant/testdata/credential_vectors.json: known answers for the merchant
service's password hash (PBKDF2-HMAC-SHA-256 by hashlib) and its sealed secrets (AES-256-GCM by the
`cryptography` package, base64url by the standard library), computed apart from the C++ code."""
import base64
import hashlib
import json
import pathlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def sealed(prefix, label, key, nonce, secret):
    assert len(label) == 15
    payload = nonce + AESGCM(key).encrypt(nonce, secret.encode(), label.encode())
    return prefix + base64.urlsafe_b64encode(payload).decode().rstrip("=")


def main():
    password = "correct horse battery staple"
    salt = bytes(range(16))
    key = bytes(range(0x20, 0x40))
    nonce = bytes(range(0xA0, 0xAC))
    totp_secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
    webhook_secret = "whsec_0123456789abcdef0123456789abcdef"
    vectors = {
        "password": {
            "password": password,
            "salt_hex": salt.hex(),
            "iterations": 260000,
            "hash_hex": hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 260000, 32).hex(),
        },
        "sealing": {
            "key_hex": key.hex(),
            "key_base64": base64.b64encode(key).decode(),
            "nonce_hex": nonce.hex(),
            "twofa_secret": totp_secret,
            "twofa_sealed": sealed("tarvel2fa:v1:", "tvl-2fa-seal-v1", key, nonce, totp_secret),
            "webhook_secret": webhook_secret,
            "webhook_sealed": sealed("tarvelwhsec:v1:", "tvl-whsec-sl-v1", key, nonce, webhook_secret),
            "pass_phrase": "a pass phrase of at least thirty-two bytes",
            "pass_phrase_key_hex": hashlib.sha256(b"a pass phrase of at least thirty-two bytes").hexdigest(),
        },
    }
    out = pathlib.Path(__file__).resolve().parent.parent / "tarvel/merchant/testdata/credential_vectors.json"
    out.write_text(json.dumps(vectors, indent=2) + "\n")


if __name__ == "__main__":
    main()
