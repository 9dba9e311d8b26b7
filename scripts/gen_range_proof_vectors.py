#!/usr/bin/env python3
"""Writes murokcore/testdata/range_proof_blocks.json: known answers for the building blocks of the
hidden-amount range proof (the range digest framing, the sigma masks, and the t seed, weights,
global challenge, proof digest and weighted sum of the aggregated bitness proof), computed by this
independent Python rendering of their rules and the plain-Python BLAKE3 of scripts/blake3_reference.py.

Inputs are synthetic records from murok_reference.SplitMix64, which the C++ tests regenerate in the
same order: they are public values that the functions only hash or scale."""
import json
import pathlib
import struct

from murok_reference import Q, SplitMix64, add, hash_to_nonzero_scalar_fq, image, le32, le64, lp, scale, zero
from blake3_reference import blake3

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


def folded_vectors(bitness_t_seed, bits, splits, amount4):
    """Known answers of the c-bit vector, the hidden-vector argument and the folded binding."""
    rng = SplitMix64(5)
    amount = {"vec": rng.polyvec(5), "digest": rng.digest(), "crs_digest": rng.digest()}
    bitness_digest, cbit_root = rng.digest(), rng.digest()
    statement = bytes([ROLE]) + le32(INDEX)
    amount_digests = [amount["digest"], amount["crs_digest"]]

    d = digest_bytes(b"hidden-range.mlwe.folded-cbit.eta.v11",
                     [statement[:1], statement[1:], *amount_digests, bitness_digest, cbit_root, CRS, CONTEXT])
    eta = hash_to_nonzero_scalar_fq(b"hidden-range.mlwe.folded-cbit.eta.v11.rejection", [d])
    sd = digest_bytes(b"hidden-range.mlwe.cbit.vector.statement.v12",
                      [statement[:1], statement[1:], *amount_digests, CRS, CONTEXT])

    carrier = rng.polyvec(5)
    weighted_d, or_zero_d, or_one_d = rng.digest(), rng.digest(), rng.digest()
    d = digest_bytes(b"hidden-range.mlwe.folded-cbit.gamma.v10",
                     [statement[:1], statement[1:], *amount_digests, bitness_digest, cbit_root, weighted_d, or_zero_d,
                      or_one_d, CRS, CONTEXT])
    gamma = hash_to_nonzero_scalar_fq(b"hidden-range.mlwe.folded-cbit.gamma.v11.rejection", [d])

    def splits_digest(pairs):
        return blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-FoldedCBit-ChallengeSplits-v11" + le64(len(pairs))
                      + b"".join(le64(c0) + le64(c1) for c0, c1 in pairs))

    def list_digest(values, label):
        return blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-FoldedCBit-Coefficients-v13" + lp(label)
                      + le64(len(values)) + b"".join(le64(v % Q) for v in values))

    short_pairs = [(rng.next(), rng.next()) for _ in range(3)]
    z, e = rng.polyvec(6), rng.polyvec(5)
    wl, el = rng.next(), rng.next()
    super_digest = digest_bytes(b"hidden-range.mlwe.folded-cbit.super-opening.v11",
                                [image(z), image(e), le64(wl), le64(el), CRS, CONTEXT])

    # A binding record of synthetic values, drawn in this order.
    b = {"gamma": rng.next()}
    b["carrier_digests"] = [rng.digest() for _ in range(6)]
    b["root_digests"] = [rng.digest() for _ in range(3)]  # root, vector, root-CRS
    b["opening_digests"] = [rng.digest() for _ in range(4)]
    b["or_zero"] = [rng.next() for _ in range(64)]
    b["or_one"] = [rng.next() for _ in range(64)]
    b["ipa_digest"], b["cross_digest"], b["super_digest"] = rng.digest(), rng.digest(), rng.digest()
    b["witness_linf"], b["error_linf"] = rng.next(), rng.next()
    b["pairs"] = [(rng.next(), rng.next()) for _ in range(64)]
    binding = digest_bytes(b"hidden-range.mlwe.folded-cbit.binding.v11",
                           [statement[:1], statement[1:], *amount_digests, bitness_digest, splits_digest(b["pairs"]),
                            cbit_root, le64(b["gamma"]), *b["carrier_digests"], *b["root_digests"],
                            *b["opening_digests"], list_digest(b["or_zero"], b"or-zero"),
                            list_digest(b["or_one"], b"or-one"), b["ipa_digest"], b["cross_digest"],
                            b["super_digest"], le64(b["witness_linf"]), le64(b["error_linf"]), CRS, CONTEXT])

    weights = [weight(bitness_t_seed, i, bit, amount4) for i, bit in enumerate(bits)]
    return {
        "seed": 5,
        "eta": eta,
        "statement_digest": sd.hex(),
        "carrier_digest_weighted": digest_bytes(b"folded-cbit.weighted.v10", [image(carrier)]).hex(),
        "gamma": gamma,
        "challenge_splits_digest": splits_digest(short_pairs).hex(),
        "coefficients_digest_or_zero": list_digest([0, Q, Q + 1, 2**64 - 1], b"or-zero").hex(),
        "super_opening_digest": super_digest.hex(),
        "binding_digest": binding.hex(),
        "or_zero_seed4": [c0 % Q * w % Q for (c0, _), w in zip(splits, weights)],
        "or_one_seed4": [c1 % Q * w % Q for (_, c1), w in zip(splits, weights)],
    }


def main():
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
        "folded": folded_vectors(p["t_seed"], bits, p["splits"], amount),
    }
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore/testdata/range_proof_blocks.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
