#!/usr/bin/env python3
"""Known answers for the ring wallet's recipients, computed apart from the C++ code.

Writes tarvel/wallet/testdata/send_vectors.json: the output mask of a ring address at a few output
positions. The mask is SHA-256("tarvel:hash32:" || "tarvel-wallet-mask-v1" || 0x00 || address bytes
as given || 0x00 || index byte || 0x00). The address is the first wallet of wallet_vectors.json; the
upper-case and padded forms show that the text is hashed exactly as given.

    python3 scripts/gen_wallet_send_vectors.py
"""

import hashlib
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTDATA = os.path.join(ROOT, "tarvel", "wallet", "testdata")
TAG = b"tarvel-wallet-mask-v1"


def mask(address: str, index: int) -> str:
    data = b"tarvel:hash32:" + TAG + b"\x00" + address.encode() + b"\x00" + bytes([index]) + b"\x00"
    return hashlib.sha256(data).hexdigest()


def main() -> None:
    with open(os.path.join(TESTDATA, "wallet_vectors.json")) as f:
        address = json.load(f)["wallets"][0]["address"]
    forms = {"given": address, "upper": address.upper(), "leading space": " " + address}
    cases = []
    for form, text in forms.items():
        for index in (0, 1, 255):
            cases.append({"form": form, "index": index, "mask": mask(text, index)})
    with open(os.path.join(TESTDATA, "send_vectors.json"), "w") as f:
        json.dump({"recipient_mask": {"address": address, "cases": cases}}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
