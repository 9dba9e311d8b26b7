#!/usr/bin/env python3
"""Writes tarvel/merchant/testdata/workspace_file_vectors.json: a workspace export file sealed apart
from the C++ code (PBKDF2-HMAC-SHA-256 by hashlib, AES-256-GCM by the `cryptography` package, the
JSON texts by the standard library), with the salt and nonce it was sealed with."""
import base64
import hashlib
import json
import pathlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION = "tarvel-workspace-export-v1"
NOTE = ("This file only unlocks the workspace session. Live balances, pending, frozen, and preparation "
        "state still come from the server runtime.")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def main():
    password = " file password "
    api_key = "tvl_key_0123456789abcdef0123456789abcdef0123456789abcdef"
    merchant = {"id": "mrc_0123456789abcdef01234567", "name": "Acme Shop"}
    wallets = [
        {"id": "wal_1", "label": "Till", "address": "tvl1first", "kind": "non_custodial"},
        {"id": "wal_2", "address": "tvl1second"},
    ]
    exported_at = "2027-01-15T08:00:00Z"  # Unix 1800000000
    salt = bytes(range(16))
    nonce = bytes(range(0xA0, 0xAC))
    iterations = 210000

    plaintext = compact({"version": VERSION, "exported_at": exported_at, "merchant": merchant, "wallets": wallets,
                         "api_key": api_key, "note": NOTE})
    key = hashlib.pbkdf2_hmac("sha256", password.strip().encode(), salt, iterations, 32)
    aad = (merchant["id"] + "|" + VERSION).encode()
    sealed = AESGCM(key).encrypt(nonce, plaintext.encode(), aad)
    b64 = lambda data: base64.b64encode(data).decode()
    file = {
        "version": VERSION,
        "type": "workspace_export",
        "exported_at": exported_at,
        "label": "Q1 backup",
        "merchant": merchant,
        "wallets": wallets,
        "encryption": {
            "kdf_algorithm": "PBKDF2-HMAC-SHA256",
            "iterations": iterations,
            "salt_b64": b64(salt),
            "cipher_algorithm": "AES-256-GCM",
            "nonce_b64": b64(nonce),
            "plaintext_schema": "workspace_export_plaintext_v1",
            "password_required": True,
        },
        "ciphertext_b64": b64(sealed),
    }
    vectors = {
        "password": password,
        "api_key": api_key,
        "exported_unix": 1800000000,
        "salt_hex": salt.hex(),
        "nonce_hex": nonce.hex(),
        "plaintext": plaintext,
        "file_text": compact(file),
    }
    out = pathlib.Path(__file__).resolve().parent.parent / "tarvel/merchant/testdata/workspace_file_vectors.json"
    out.write_text(json.dumps(vectors, indent=2) + "\n")


if __name__ == "__main__":
    main()
