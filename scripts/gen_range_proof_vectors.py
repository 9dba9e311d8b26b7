#!/usr/bin/env python3
"""Writes murokcore/testdata/range_proof_blocks.json: known answers for the building blocks of the
hidden-amount range proof (the range digest framing, the sigma masks, and the t seed, weights,
global challenge, proof digest and weighted sum of the aggregated bitness proof), computed by this
independent Python rendering of their rules and plain-Python BLAKE3.

Inputs are synthetic records from murok_reference.SplitMix64, which the C++ tests regenerate in the
same order: they are public values that the functions only hash or scale."""
import json
import pathlib
import struct

import pure_blake3
from murok_reference import Q, SplitMix64, add, hash_to_nonzero_scalar_fq, image, le32, le64, lp, scale, zero
from pure_blake3 import blake3

CRS = bytes(range(32, 64))
CONTEXT = b"range-context"
ROLE, INDEX = 1, 2


def digest_bytes(label, parts):
    return blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Digest-v5" + lp(label) + b"".join(lp(p) for p in parts))


def sigma_coefficient(label, bit_position, branch, m, j, commitment, commitment_digest):
    d = digest_bytes(label, [bytes([ROLE]), le32(INDEX), le32(bit_position), bytes([branch]), le32(m), le32(j),
                             image(commitment), commitment_digest, CRS, CONTEXT])
    return (struct.unpack_from("<Q", d)[0] % 17 - 8) % Q


def statement_prefix(amount):
    return bytes([ROLE]) + le32(INDEX) + image(amount["vec"]) + amount["digest"] + CRS + CONTEXT


def t_seed(amount, bits):
    data = b"Murok-Native-RangeIPA-Hidden-MLWE-Aggregate-Bitness-v7/t-seed" + statement_prefix(amount)
    data += le64(len(bits)) + b"".join(le32(i) + image(b["vec"]) + b["digest"] for i, b in enumerate(bits))
    return blake3(data)


def weight(seed, i, bit, amount):
    d = digest_bytes(b"hidden-range.mlwe.bitness.aggregate.weight.v7",
                     [seed, bytes([ROLE]), le32(INDEX), le32(i), image(bit["vec"]), bit["digest"], amount["digest"],
                      CRS, CONTEXT])
    return Q - 1 if d[0] & 1 else 1


def global_challenge(i, bit, v, x, seed, t0, t1, amount):
    return hash_to_nonzero_scalar_fq(b"hidden-range.mlwe.bitness.aggregate.challenge.v8.fqstar",
                                     [seed, bytes([ROLE]), le32(INDEX), le32(i), image(bit["vec"]), bit["digest"],
                                      amount["digest"], image(v), image(x), image(t0), image(t1), CRS, CONTEXT])


def proof_digest(amount, bits, p):
    data = b"Murok-Native-RangeIPA-Hidden-MLWE-Aggregate-Bitness-v7/proof" + statement_prefix(amount) + p["t_seed"]
    data += b"".join(image(p[k]) for k in ("t0", "t1", "z0", "e0", "z1", "e1"))
    data += le64(p["witness_linf"]) + le64(p["error_linf"]) + le64(len(bits))
    data += b"".join(le32(i) + image(b["vec"]) + b["digest"] + le64(c0) + le64(c1)
                     for i, (b, (c0, c1)) in enumerate(zip(bits, p["splits"])))
    return blake3(data)


def main():
    pure_blake3.self_check()
    rng = SplitMix64(3)
    sigma_vec, sigma_digest = rng.polyvec(5), rng.digest()
    sigma = [
        {"label": "hidden-range.mlwe.bitness.simulated.witness.v7", "k": 6, "bit_position": 5, "branch": 1,
         "member": m, "coefficient": j,
         "value": sigma_coefficient(b"hidden-range.mlwe.bitness.simulated.witness.v7", 5, 1, m, j, sigma_vec,
                                    sigma_digest)}
        for m, j in ((1, 0), (1, 1), (2, 128), (3, 17), (4, 200), (5, 255))
    ] + [
        {"label": "hidden-range.mlwe.bitness.real.mask.error.v7", "k": 5, "bit_position": 63, "branch": 0,
         "member": m, "coefficient": j,
         "value": sigma_coefficient(b"hidden-range.mlwe.bitness.real.mask.error.v7", 63, 0, m, j, sigma_vec,
                                    sigma_digest)}
        for m, j in ((0, 0), (0, 7), (1, 33), (2, 64), (3, 99), (4, 100))
    ]

    rng = SplitMix64(4)
    amount = {"vec": rng.polyvec(5), "digest": rng.digest()}
    bits = [{"vec": rng.polyvec(5), "digest": rng.digest()} for _ in range(64)]
    p = {k: rng.polyvec(6 if k.startswith("z") else 5) for k in ("t0", "t1", "z0", "e0", "z1", "e1")}
    v, x = rng.polyvec(5), rng.polyvec(5)
    p["witness_linf"], p["error_linf"] = rng.next(), rng.next()
    p["splits"] = [(rng.next(), rng.next()) for _ in range(64)]
    p["t_seed"] = t_seed(amount, bits)

    total = zero(5)
    for i, b in enumerate(bits):
        total = add(total, scale(b["vec"], pow(2, i, Q)))

    doc = {
        "crs": CRS.hex(), "context": CONTEXT.hex(), "role": ROLE, "index": INDEX,
        "digest_bytes": {"label": "hidden-range.test", "parts": ["01", "07000000", "78797a"],
                         "digest": digest_bytes(b"hidden-range.test", [b"\x01", le32(7), b"xyz"]).hex()},
        "sigma": {"seed": 3, "cases": sigma},
        "bitness": {
            "seed": 4,
            "t_seed": p["t_seed"].hex(),
            "weights": [weight(p["t_seed"], i, b, amount) for i, b in enumerate(bits)],
            "challenge_bit5": global_challenge(5, bits[5], v, x, p["t_seed"], p["t0"], p["t1"], amount),
            "proof_digest": proof_digest(amount, bits, p).hex(),
            "weighted_sum_image_blake3": blake3(image(total)).hex(),
        },
    }
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore/testdata/range_proof_blocks.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
