#!/usr/bin/env python3
"""Writes murokcore/testdata/vector_commitment.json: known answers for the lattice vector
commitment v12 and its multi-opening inner-product argument v13 (labels, record digests, the IPA
context, the root and a linear opening over test entries, and a whole argument over 64 entries and 5
forms), computed by this independent Python rendering of their rules and the plain-Python BLAKE3 of scripts/blake3_reference.py.

Test entries come from murok_reference.SplitMix64, which the C++ tests regenerate."""
import json
import pathlib

from murok_reference import (Q, SplitMix64, add, hash_to_nonzero_scalar_fq, image, le32, le64, linear_eval, lp,
                             scale)
from blake3_reference import blake3

PREFIX = b"Murok-Lattice-Vector-Commitment-v12"
ROOT_LABEL = b"murok.range.cbit.vector.v12"


def digest_bytes(label, parts):
    return blake3(PREFIX + lp(label) + b"".join(lp(p) for p in parts))


def coefficients_digest(coefficients):
    data = b"Murok-Lattice-Vector-Commitment-v12/coefficients" + le64(len(coefficients))
    return blake3(data + b"".join(le64(c % Q) for c in coefficients))


def derive_coefficients(n, label, sd, crs, ctx):
    out = []
    for i in range(n):
        d = digest_bytes(b"derive-generator-coefficients", [label, sd, crs, ctx, le32(i)])
        out.append(hash_to_nonzero_scalar_fq(b"vector.commitment.coefficient.v13.rejection",
                                             [label, sd, crs, ctx, le32(i), d]))
    return out


def commit(entries, sd, crs, ctx):
    n = len(entries)
    coefficients = derive_coefficients(n, ROOT_LABEL, sd, crs, ctx)
    value = linear_eval(entries, coefficients)
    vector = blake3(b"Murok-Lattice-Vector-Commitment-v12/vector" + le64(n)
                    + b"".join(le32(i) + image(e) for i, e in enumerate(entries)))
    root_crs = digest_bytes(b"root-crs", [ROOT_LABEL, sd, crs, ctx, coefficients_digest(coefficients), le32(n)])
    root = digest_bytes(b"root-digest", [le32(12), le32(n), root_crs, vector, image(value)])
    return {"coefficients": coefficients, "value": value, "vector_digest": vector, "root_crs_digest": root_crs,
            "root_digest": root}


def open_linear(entries, form, root_digest, label, sd, crs, ctx):
    value = linear_eval(entries, form)
    cd = coefficients_digest(form)
    vd = digest_bytes(label, [image(value)])
    od = digest_bytes(b"linear-opening", [label, sd, crs, ctx, root_digest, cd, vd, le32(len(entries))])
    return {"value": value, "coefficients_digest": cd, "value_digest": vd, "opening_digest": od}


def record(entries):
    out = b""
    for key, value in entries:
        value = le32(value) if isinstance(value, int) else value
        out += le32(len(key)) + key + le32(len(value)) + value
    return out


def canonical_digest(a, b):
    return blake3(le32(len(a)) + a + le32(len(b)) + b)


def shape_digest(n, rounds, claims):
    r = record([(b"proof_version", 13), (b"initial_length", n), (b"expected_rounds", rounds),
                (b"initial_claim_count", claims), (b"padding_strategy", b"none:length-must-be-power-of-two"),
                (b"folding_topology", b"binary-halving-left-right")])
    return canonical_digest(b"murok-lattice-ipa-v13-shape-digest-v1", r)


def bounds_digest(n, rounds, claims):
    r = record([(b"proof_version", 13), (b"commitment_k", 5), (b"ring_dim_n", 256), (b"modulus_q", Q),
                (b"initial_length", n), (b"expected_rounds", rounds), (b"initial_claim_count", claims),
                (b"min_scalar_challenge", 1), (b"max_scalar_challenge", Q - 1), (b"max_canonical_coeff", Q - 1),
                (b"smallness_semantics", b"canonical-domain-only;no-unbounded-noise-claim")])
    return canonical_digest(b"murok-lattice-ipa-v13-bounds-digest-v1", r)


def params_digest():
    r = record([(b"protocol_family", 13), (b"proof_version", 13), (b"modulus_q", Q), (b"ring_dim_n", 256),
                (b"commitment_k", 5), (b"ring", b"Z_q[X]/(X^256+1)"), (b"scalar_space", b"F_q^*"),
                (b"carrier", b"PolyVec<K>"), (b"canonical_domain", b"coefficients:0<=c<q;scalar:1<=x<q"),
                (b"challenge_derivation", b"Fiat-Shamir/BLAKE3/use-site-domain-bound")])
    return canonical_digest(b"murok-lattice-ipa-v13-params-digest-v1", r)


def ipa_context(use_site, domain):
    return b"Murok-IPA-v13-use-site-domain\x00" + lp(use_site) + lp(domain)


def images(values):
    return le64(len(values)) + b"".join(image(v) for v in values)


def ipa_challenge(r, n, rounds, m, claimed, left, right, root_digest, sd, ctx):
    h = blake3(b"Murok-Lattice-Vector-Commitment-v13/ipa-round-challenge" + b"shape-bound-v4.1" + le64(n)
               + le64(rounds) + le64(m) + le32(r) + root_digest + sd + lp(ctx) + images(claimed) + images(left)
               + images(right))
    return hash_to_nonzero_scalar_fq(b"vector.ipa.round.challenge.v13.rejection", [h])


def build_ipa(entries, forms, claimed, root_digest, sd, domain):
    ctx = ipa_context(b"murok.range.cbit.hidden-vector.ipa.v4.2", domain)
    n, m = len(entries), len(forms)
    rounds_expected = n.bit_length() - 1
    w, g, t = list(entries), [list(f) for f in forms], list(claimed)
    rounds = []
    r = 0
    while len(w) >= 2:
        h = len(w) // 2
        left = [linear_eval(w[h:], gk[:h]) for gk in g]
        right = [linear_eval(w[:h], gk[h:]) for gk in g]
        x = ipa_challenge(r, n, rounds_expected, m, t, left, right, root_digest, sd, ctx)
        xi = pow(x, Q - 2, Q)
        t = [add(add(tk, scale(lk, x * x % Q)), scale(rk, xi * xi % Q)) for tk, lk, rk in zip(t, left, right)]
        g = [[(gk[j] * x + gk[h + j] * xi) % Q for j in range(h)] for gk in g]
        w = [add(scale(w[j], xi), scale(w[h + j], x)) for j in range(h)]
        rounds.append((left, right, x))
        r += 1
    digest = blake3(
        b"Murok-Lattice-Vector-Commitment-v13/multi-opening-ipa-proof" + le32(13) + le32(n) + le32(m)
        + params_digest() + shape_digest(n, rounds_expected, m) + bounds_digest(n, rounds_expected, m)
        + root_digest + sd + lp(ctx)
        + le64(m) + b"".join(coefficients_digest(f) for f in forms)
        + le64(m) + b"".join(digest_bytes(b"ipa-polyvec", [image(c)]) for c in claimed)
        + le64(len(rounds)) + b"".join(images(lf) + images(rt) + le64(x) for lf, rt, x in rounds)
        + image(w[0]))
    return {"challenges": [x for _, _, x in rounds], "final_value": w[0], "proof_digest": digest}


def main():
    sd = bytes(range(32))
    crs = bytes(range(32, 64))
    ctx = b"vc-context"

    small = SplitMix64(1)
    entries = [small.polyvec(5) for _ in range(4)]
    root = commit(entries, sd, crs, ctx)
    form = [3, Q - 1, 0, 7]
    opening = open_linear(entries, form, root["root_digest"], b"folded-cbit.weighted.v12", sd, crs, ctx)

    big = SplitMix64(2)
    ipa_entries = [big.polyvec(5) for _ in range(64)]
    forms = [[big.next() % Q for _ in range(64)] for _ in range(5)]
    claimed = [linear_eval(ipa_entries, f) for f in forms]
    root_digest = commit(ipa_entries, sd, crs, ctx)["root_digest"]
    ipa = build_ipa(ipa_entries, forms, claimed, root_digest, sd, ctx)
    single = build_ipa(entries[:1], [[5]], [scale(entries[0], 5)], root_digest, sd, ctx)

    doc = {
        "statement": {"sd": sd.hex(), "crs": crs.hex(), "context": ctx.hex()},
        "digest_bytes": {"label": "root-crs", "parts": ["616263", "", bytes(range(40)).hex()],
                         "digest": digest_bytes(b"root-crs", [b"abc", b"", bytes(range(40))]).hex()},
        "coefficients_digest": {"coefficients": [0, 1, Q, Q + 5, 2**64 - 1],
                                "digest": coefficients_digest([0, 1, Q, Q + 5, 2**64 - 1]).hex()},
        "canonical_digest": canonical_digest(b"left", b"right side").hex(),
        "shape_digest_64_6_5": shape_digest(64, 6, 5).hex(),
        "bounds_digest_64_6_5": bounds_digest(64, 6, 5).hex(),
        "params_digest": params_digest().hex(),
        "ipa_context": ipa_context(b"murok.range.cbit.hidden-vector.ipa.v4.2", ctx).hex(),
        "polyvec_digest_entry0": digest_bytes(b"ipa-polyvec", [image(entries[0])]).hex(),
        "root_over_4": {"seed": 1, "coefficients": root["coefficients"],
                        "value_image_blake3": blake3(image(root["value"])).hex(),
                        "vector_digest": root["vector_digest"].hex(),
                        "root_crs_digest": root["root_crs_digest"].hex(),
                        "root_digest": root["root_digest"].hex()},
        "opening_over_4": {"form": form, "label": "folded-cbit.weighted.v12",
                           "value_image_blake3": blake3(image(opening["value"])).hex(),
                           "coefficients_digest": opening["coefficients_digest"].hex(),
                           "value_digest": opening["value_digest"].hex(),
                           "opening_digest": opening["opening_digest"].hex()},
        "ipa_64x5": {"seed": 2, "root_digest": root_digest.hex(), "challenges": ipa["challenges"],
                     "final_value_image_blake3": blake3(image(ipa["final_value"])).hex(),
                     "proof_digest": ipa["proof_digest"].hex()},
        "ipa_single_entry": {"form": [5], "proof_digest": single["proof_digest"].hex()},
    }
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore/testdata/vector_commitment.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
