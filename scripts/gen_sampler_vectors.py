#!/usr/bin/env python3
"""Writes murokcore/testdata/samplers.json: known answers for the SHAKE-based lattice samplers,
computed by this independent Python rendering of their framing and decoding (hashlib's SHAKE)."""
import hashlib
import json
import pathlib
import struct

Q = 167772161


def lp(b):
    return struct.pack("<Q", len(b)) + b


def expand_poly_ntt(dst, seed, row, col):
    stream = hashlib.shake_128(dst + seed + struct.pack("<HH", row, col)).digest(4096)
    out = []
    for off in range(0, len(stream), 4):
        x = struct.unpack_from("<I", stream, off)[0] & 0x0FFFFFFF
        if x < Q:
            out.append(x)
        if len(out) == 256:
            return out
    raise RuntimeError("stream too short")


def cbd(seed, nonce, dst):
    data = b"Murok-Lattice-CBD-eta2-SHAKE256-v1" + lp(dst) + seed + struct.pack("<H", nonce)
    out = []
    for byte in hashlib.shake_256(data).digest(128):
        for nib in (byte & 15, byte >> 4):
            v = (nib & 1) + ((nib >> 1) & 1) - ((nib >> 2) & 1) - ((nib >> 3) & 1)
            out.append(v % Q)
    return out


def context_seed(first, second, dst, index, role, tweak):
    data = (b"Murok-Lattice-CBD-context-bound-nonce-v2" + first + second + lp(dst)
            + struct.pack("<HHQ", index, role, tweak))
    return hashlib.shake_256(data).digest(32)


def masking(seed, nonce, dst):
    data = b"Murok-Lattice-Masking-SHAKE256-Uniform-v1" + lp(dst) + seed + struct.pack("<H", nonce)
    stream = hashlib.shake_256(data).digest(768)
    out = []
    for i in range(256):
        c0, c1, c2 = stream[3 * i:3 * i + 3]
        x = c0 + 256 * c1 + 65536 * (c2 & 15)
        out.append((x - 524288) % Q)
    return out


def main():
    seed = bytes(range(32))
    other = bytes(range(32, 64))
    cases = {
        "expand_poly_ntt": [
            {"dst": "Murok-Lattice-MatA-SHAKE128-v1", "row": 4, "column": 5,
             "coeffs": expand_poly_ntt(b"Murok-Lattice-MatA-SHAKE128-v1", seed, 4, 5)},
            {"dst": "", "row": 0, "column": 1, "coeffs": expand_poly_ntt(b"", seed, 0, 1)},
        ],
        "cbd": [
            {"dst": "default", "nonce": 0, "coeffs": cbd(seed, 0, b"default")},
            {"dst": "amount.witness", "nonce": 513, "coeffs": cbd(seed, 513, b"amount.witness")},
        ],
        "context_seed": [
            {"dst": "amount.error", "index": 3, "role": 1, "tweak": 0x0102030405060708,
             "seed": context_seed(seed, other, b"amount.error", 3, 1, 0x0102030405060708).hex()},
        ],
        "masking": [
            {"dst": "mask", "nonce": 7, "coeffs": masking(seed, 7, b"mask")},
        ],
    }
    doc = {"seed": seed.hex(), "other": other.hex(), **cases}
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore/testdata/samplers.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
