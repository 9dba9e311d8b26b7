#!/usr/bin/env python3
"""Writes murokcore/testdata/transfer_proof.json: known answers for the native transfer proof v6 (the
digest table, the transfer transcript digest, the range blinding seed and the one-shot challenge
digest) and the byte layout of its Q28 v8 artifact, computed by this independent Python rendering of
their rules with the plain BLAKE3 of scripts/blake3_reference.py.

The inputs are one synthetic transfer (public inputs, proof and prover secrets) drawn from
murok_reference.SplitMix64(0x7A) in the order below, which the C++ test support regenerates. They
are not a valid proof: the functions pinned here only hash or lay out what they are given.

The artifact is pinned in three pieces around its two range-proof sections, which belong to the
range-proof codecs and their own known answers: the SHA-256 and length of the bytes before the range
statement's length, of the bytes between the range statement and the range proof's length, and of
the bytes after the range proof."""
import hashlib
import json
import pathlib

from blake3_reference import blake3
from murok_reference import Q, SplitMix64, image, le32, le64, lp

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "murokcore/testdata/transfer_proof.json"

LABEL = b"Murok-NativeLattice-TransferProofCompact-v6-MLWE-HiddenRangeIPA"
PROFILE = b"explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded"
BLINDING_LABEL = b"Murok-Native-v6-Transfer-RangeBlindingSeed"
TAG = b"MKNTRV6Q28V8\x00"


def le16(v):
    return v.to_bytes(2, "little")


def draw_bytes(rng, n):
    out = b"".join(le64(rng.next()) for _ in range((n + 7) // 8))
    return out[:n]


def draw():
    """The synthetic transfer, in the order the C++ test support draws it."""
    rng = SplitMix64(0x7A)
    t = {}
    t["network_id"] = rng.next() & 0xFFFFFFFF
    t["statement_word"] = rng.next()
    t["asset_id"] = rng.digest()
    t["action"] = rng.digest()
    t["fee"] = rng.next() % 1000
    m = t["membership"] = {}
    m["ring_root"], m["nullifier"] = rng.digest(), rng.digest()
    m["linking_tag"], m["masked_anchor"], m["anchor_base"] = rng.polyvec(2), rng.polyvec(2), rng.polyvec(2)
    m["same_witness_seed"], m["notes_digest"] = rng.digest(), rng.digest()
    r = t["range"] = {"n_in": 1, "n_out": 2}
    r["crs_digest"], r["context_digest"] = rng.digest(), rng.digest()
    r["records"] = [{"role": role, "index": index, "vec": rng.polyvec(5), "digest": rng.digest(),
                     "crs": rng.digest()} for role, index in ((0, 0), (1, 0), (1, 1), (2, 0))]
    t["outputs"] = [rng.polyvec(2) for _ in range(2)]
    t["notes"] = [{"version": 1, "kem": draw_bytes(rng, 1088), "aead": draw_bytes(rng, 40 + 8 * k),
                   "context": rng.digest()} for k in range(2)]
    t["extra"] = draw_bytes(rng, 21)
    p = t["membership_proof"] = {}
    p["layers"] = [[rng.digest() for _ in range(4)] for _ in range(6)]
    p["final_commitment"], p["final_opening"] = rng.polyvec(2), rng.polyvec(2)
    p["fold_transcript_digest"] = rng.digest()
    p["w_same"], p["w_linking"], p["z_secret"] = rng.polyvec(2), rng.polyvec(2), rng.polyvec(2)
    p["z_anchor_blinding"] = rng.polyvec(1)  # travels with domain 1
    p["path_digests"] = [rng.digest() for _ in range(6)]
    p["hidden_inclusion_digest"], p["transcript_digest"] = rng.digest(), rng.digest()
    t["range_proof"] = {k: rng.digest() for k in ("transcript", "ipa_root", "balance", "opening")}
    t["consistency"] = [[rng.digest() for _ in range(9)] for _ in range(2)]  # fields 3..11
    t["profile_digest"], t["transcript_digest"] = rng.digest(), rng.digest()
    t["input_amount"], t["output_amounts"] = 1000, [600, 390]
    t["spend_secret"], t["masking_seed"] = rng.polyvec(2), rng.digest()
    return t


# ---- the digest table --------------------------------------------------------------------------

def polyvec_digest(label, v):
    return blake3(b"Murok-NativeLattice-PolyVecDigest-v1" + lp(label) + image(v))


def envelope_digest(note):
    return blake3(b"Murok-NativeLattice-EncryptedNoteEnvelopeDigest-v1" + le32(note["version"]) + lp(note["kem"])
                  + lp(note["aead"]) + lp(note["context"]))


def notes_digest(notes):
    return blake3(b"Murok-Native-v6-output-notes-digest" + le64(len(notes)) +
                  b"".join(envelope_digest(n) for n in notes))


def profile_digest():
    return blake3(b"Murok-ProofProfile-v15" + le32(12) + PROFILE)


def note_amount_digest(a, cd, ed, e):
    return blake3(b"Murok-Native-v6-NoteAmountCommitmentDigest" + a + cd + ed + e)


def same_amount_binding(a, cd, nd, p, o):
    return blake3(b"Murok-Native-v6-RangeOutputNoteSameAmountBinding" + a + cd + nd + p + o)


def consistency_digest(index, asset, fields):
    """fields: commitment, amount commitment, note-amount, same-amount, context, envelope, payload,
    opening binding digests (wire fields 3 to 10)."""
    return blake3(b"Murok-NativeLattice-OutputNoteConsistency-v1" + le64(index) + asset + b"".join(fields))


def nullifier(network_id, word, action, asset, linking_tag):
    return blake3(b"Murok-NativeLattice-Nullifier-v1" + le32(network_id) + le64(word) + lp(action) + asset +
                  image(linking_tag))


def range_context(t, outputs):
    m = t["membership"]
    data = LABEL + le32(t["network_id"]) + le64(t["statement_word"]) + t["asset_id"] + t["action"] + le64(t["fee"])
    data += m["ring_root"] + m["nullifier"] + m["notes_digest"] + m["notes_digest"]
    data += b"".join(polyvec_digest(b"transfer.v6.output.amount-commitment", v) for v in outputs)
    return blake3(data)


def transcript_digest(t):
    m, r = t["membership"], t["range"]
    s = LABEL + le32(t["network_id"]) + le64(t["statement_word"]) + t["asset_id"] + t["action"] + le64(t["fee"])
    s += m["ring_root"] + m["nullifier"] + image(m["linking_tag"]) + image(m["masked_anchor"]) + m["notes_digest"]
    s += le32(r["n_in"]) + le32(r["n_out"]) + le64(t["fee"]) + t["asset_id"] + r["crs_digest"] + r["context_digest"]
    s += le64(len(r["records"])) + b"".join(bytes([c["role"]]) + le32(c["index"]) + image(c["vec"]) + c["digest"] +
                                            c["crs"] for c in r["records"])
    s += le64(len(t["outputs"])) + b"".join(image(v) for v in t["outputs"])
    s += notes_digest(t["notes"]) + lp(t["extra"])
    rp, mp = t["range_proof"], t["membership_proof"]
    data = LABEL + blake3(s) + mp["transcript_digest"] + mp["fold_transcript_digest"]
    data += rp["transcript"] + rp["ipa_root"] + rp["balance"] + rp["opening"]
    data += le64(len(t["consistency"])) + b"".join(c[8] for c in t["consistency"]) + t["profile_digest"]
    return blake3(data)


def range_blinding_seed(t):
    data = BLINDING_LABEL + le32(t["network_id"]) + le64(t["statement_word"]) + t["asset_id"] + t["action"]
    data += le64(t["input_amount"]) + le64(len(t["output_amounts"])) + b"".join(le64(a) for a in t["output_amounts"])
    data += le64(t["fee"]) + le64(len(t["outputs"])) + b"".join(image(v) for v in t["outputs"])
    data += notes_digest(t["notes"]) + t["membership"]["same_witness_seed"] + image(t["spend_secret"])
    data += t["masking_seed"] + lp(t["extra"])
    return blake3(data)


def one_shot_challenge_digest(c, bound, attempts, data):
    return blake3(b"Murok-V19-OneShot-ChallengeDigest-v1" + le32(1) + le32(bound) + le16(attempts) + lp(data) +
                  image([c]))


# ---- the Q28 artifact --------------------------------------------------------------------------

def q28_poly(coeffs, domain=0):
    assert all(0 <= c < Q for c in coeffs)
    packed = sum(c << (28 * i) for i, c in enumerate(coeffs)).to_bytes(896, "little")
    return bytes([domain, 0, 0, 0]) + packed


def q28_polyvec(v):
    return b"".join(q28_poly(p) for p in v)


def artifact_pieces(t):
    m, p = t["membership"], t["membership_proof"]
    head = TAG + le32(t["network_id"]) + le64(t["statement_word"]) + t["asset_id"] + t["action"] + le64(t["fee"])
    head += m["ring_root"] + t["action"] + m["nullifier"] + q28_polyvec(m["linking_tag"])
    head += q28_polyvec(m["masked_anchor"]) + q28_polyvec(m["anchor_base"]) + m["same_witness_seed"]
    head += m["notes_digest"]
    middle = le32(len(t["outputs"])) + b"".join(q28_polyvec(v) for v in t["outputs"])
    middle += le32(len(t["notes"])) + b"".join(le32(n["version"]) + lp(n["kem"]) + lp(n["aead"]) + lp(n["context"])
                                               for n in t["notes"])
    middle += lp(t["extra"]) + le32(6) + b"".join(b"".join(layer) for layer in p["layers"])
    middle += q28_polyvec(p["final_commitment"]) + q28_polyvec(p["final_opening"]) + p["fold_transcript_digest"]
    middle += q28_polyvec(p["w_same"]) + q28_polyvec(p["w_linking"]) + q28_polyvec(p["z_secret"])
    middle += q28_poly(p["z_anchor_blinding"][0], domain=1) + b"".join(p["path_digests"])
    middle += p["hidden_inclusion_digest"] + p["transcript_digest"]
    tail = le32(len(t["consistency"])) + b"".join(le64(k) + t["asset_id"] + b"".join(c)
                                                  for k, c in enumerate(t["consistency"]))
    tail += t["transcript_digest"] + t["profile_digest"]
    return [{"length": len(b), "sha256": hashlib.sha256(b).hexdigest()} for b in (head, middle, tail)]


def main():
    t = draw()
    c0 = t["consistency"][0]  # commitment, amount, note-amount, same-amount, context, envelope, payload, opening
    doc = {
        "seed": 0x7A,
        "polyvec_digest_output_commitment": polyvec_digest(b"transfer.output.commitment", t["outputs"][0]).hex(),
        "polyvec_digest_output_amount_commitment":
            polyvec_digest(b"transfer.v6.output.amount-commitment", t["outputs"][0]).hex(),
        "envelope_digest_0": envelope_digest(t["notes"][0]).hex(),
        "notes_digest": notes_digest(t["notes"]).hex(),
        "notes_digest_empty": notes_digest([]).hex(),
        "profile_digest": profile_digest().hex(),
        "note_amount_digest": note_amount_digest(c0[1], c0[0], c0[5], c0[4]).hex(),
        "same_amount_binding": same_amount_binding(c0[1], c0[0], c0[2], c0[6], c0[7]).hex(),
        "consistency_digest": consistency_digest(0, t["asset_id"], c0[:8]).hex(),
        "nullifier": nullifier(t["network_id"], t["statement_word"], t["action"], t["asset_id"],
                               t["membership"]["linking_tag"]).hex(),
        "range_context": range_context(t, t["outputs"]).hex(),
        "transcript_digest": transcript_digest(t).hex(),
        "range_blinding_seed": range_blinding_seed(t).hex(),
        "one_shot_challenge_digest": one_shot_challenge_digest(t["outputs"][1][0], 524288, 512, t["extra"]).hex(),
        "artifact_pieces": artifact_pieces(t),
    }
    OUT.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
