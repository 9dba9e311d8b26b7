#!/usr/bin/env python3
"""Writes tarvel/wallet/testdata/key_image.json: the key image a wallet stores for a version-3 output,
computed apart from the C++ code. The spend secret and its linking tag (the Commitment message of
H*s, by the log-membership generator's SHAKE matrix and plain NTT) are those of
gen_host_export_vectors.py; the key image is the chain's nullifier digest of the tag message: double
SHA-256 of the domain "tarvel:murok:nullifier:v1", one zero byte, then the message.
"""
import hashlib
import json
import pathlib

from gen_host_export_vectors import linking_tag

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tarvel/wallet/testdata/key_image.json"
NULLIFIER_DOMAIN = b"tarvel:murok:nullifier:v1"


def double_sha256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def main():
    tag = linking_tag()
    tag_message = bytes.fromhex(tag["tag_message"])
    out = {
        "generator": "scripts/gen_key_image_vectors.py",
        "spend_secret_message": tag["spend_secret_message"],
        "tag_message": tag["tag_message"],
        "key_image": double_sha256(NULLIFIER_DOMAIN + b"\0" + tag_message).hex(),
    }
    OUT.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
