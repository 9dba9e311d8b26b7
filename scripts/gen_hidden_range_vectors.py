#!/usr/bin/env python3
"""Writes murokcore/testdata/hidden_range_proof.json: known answers for the hidden-amount range proof
(the amount transcript and its first fold challenge, the limb-reconstruction, norm-bounded opening,
amount-proof, balance and IPA root digests, the prover's blinding seeds, the profile text digest and
the whole-transfer transcript digest with its 52-message amount nodes), computed by this independent
Python rendering of their rules with the plain-Python BLAKE3 and Merlin of scripts/.

Inputs are synthetic records from murok_reference.SplitMix64, which the C++ tests regenerate in the
same order: they are public values that the functions only hash."""
import json
import pathlib
import struct

from blake3_reference import blake3
from merlin_reference import Merlin
from murok_reference import Q, SplitMix64, image, le32, le64, lp

CRS = bytes(range(32, 64))
CONTEXT = b"range-context"
PROFILE_TEXT = (
    b"Murok RangeIPA hidden v17-unified-crypto-closure: "
    b"CRS-derived MLWE amount commitments; "
    b"explicit 64 bit commitments as a baseline; "
    b"4x16 limb-primary relation digest; "
    b"sparse MLWE zero/balance opening challenges; "
    b"strict centred Linf/L2 response gates; "
    b"canonical transcript DAG; "
    b"lattice-homomorphic bit vector root; "
    b"explicit linear openings of algebraic, weighted, OR carriers; "
    b"compact hidden-vector path gated until extractor attestation; "
    b"release requires estimator, interface, memory-model interpreter, fuzzing, constant-time evidence")
assert len(PROFILE_TEXT) == 532


def digest_bytes(label, parts):
    return blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Digest-v5" + lp(label) + b"".join(lp(p) for p in parts))


def hash_to_scalar_fq(label, parts):
    data = b"Murok-FiatShamir-Fq-Rejection-v1" + lp(label) + le64(len(parts)) + b"".join(lp(p) for p in parts)
    stream = blake3(data, 8 * 16)
    bound = 109951162122 * Q - 1
    for off in range(0, len(stream), 8):
        w = struct.unpack_from("<Q", stream, off)[0]
        if w <= bound:
            return w % Q
    raise RuntimeError("rejection stream exhausted")


def commitment(rng, role, index):
    """An amount commitment drawn as: vector (5 polynomials), commitment digest, CRS digest."""
    return {"role": role, "index": index, "vec": rng.polyvec(5), "digest": rng.digest(), "crs": rng.digest()}


def amount_summary(rng, role, index):
    """The public summary of one amount proof, drawn in the order of the C++ test support."""
    s = {"role": role, "index": index, "commitment": commitment(rng, role, index)}
    for name in ["cbit_root", "bitness_digest", "bitness_proof_digest", "binding_digest", "cross_digest",
                 "super_digest", "limb_digest", "opening_digest"]:
        s[name] = rng.digest()
    s["challenge_tag"], s["witness_linf"], s["error_linf"] = rng.next(), rng.next(), rng.next()
    s["layers"] = [(rng.digest(), rng.digest(), rng.digest(), rng.next() & 0xFFFFFFFF) for _ in range(6)]
    for name in ["final", "norm_digest"]:
        s[name] = rng.digest()
    s["value_bound"], s["blinding_bound"] = rng.next(), rng.next()
    s["range_digest"] = rng.digest()
    return s


def amount_transcript(role, index, c):
    t = Merlin(b"Murok_v5_HiddenRangeIPA_MLWE_Amount")
    t.append(b"protocol", b"Murok-Native-RangeIPA-Hidden-MLWE-v5")
    t.append_u32(b"version", 5)
    t.append(b"role", bytes([role]))
    t.append_u32(b"index", index)
    t.append(b"commitment.bytes", image(c["vec"]))
    t.append(b"commitment.digest", c["digest"])
    t.append(b"crs.digest", c["crs"])
    t.append(b"asset.id", CRS)
    t.append(b"context", CONTEXT)
    return t


def amount_node(t, label, s):
    t.append(b"dag.node.label", label)
    t.append(b"dag.node.kind", b"amount-range-ipa-mlwe-explicit64-v16")
    t.append(b"amount.role", bytes([s["role"]]))
    t.append_u32(b"amount.index", s["index"])
    t.append(b"amount.commitment.digest", s["commitment"]["digest"])
    t.append(b"amount.crs.digest", s["commitment"]["crs"])
    t.append(b"amount.cbit.root", s["cbit_root"])
    t.append(b"amount.bitness.digest", s["bitness_digest"])
    t.append(b"amount.bitness.proof.digest", s["bitness_proof_digest"])
    t.append(b"amount.folded.binding.digest", s["binding_digest"])
    t.append(b"amount.folded.cross.digest", s["cross_digest"])
    t.append(b"amount.folded.super.opening.digest", s["super_digest"])
    t.append(b"amount.limb.reconstruction.digest", s["limb_digest"])
    t.append(b"amount.reconstruction.opening.digest", s["opening_digest"])
    t.append_u64(b"amount.reconstruction.challenge.tag", s["challenge_tag"])
    t.append_u64(b"amount.reconstruction.witness.linf", s["witness_linf"])
    t.append_u64(b"amount.reconstruction.error.linf", s["error_linf"])
    for r, (layer, seed, acc, width) in enumerate(s["layers"]):
        t.append_u32(b"amount.fold.round", r)
        t.append(b"amount.fold.layer.digest", layer)
        t.append(b"amount.fold.challenge.seed", seed)
        t.append(b"amount.fold.accumulator.digest", acc)
        t.append_u32(b"amount.fold.remaining.len", width)
    t.append(b"amount.final.commitment.digest", s["final"])
    t.append(b"amount.opening.commitment.digest", s["norm_digest"])
    t.append_u64(b"amount.value.norm.bound", s["value_bound"])
    t.append_u64(b"amount.blinding.norm.bound", s["blinding_bound"])
    t.append(b"amount.range.digest", s["range_digest"])


def commitment_list_digest(commitments):
    data = b"Murok-MLWE-AmountCommitment-List-v5" + le64(len(commitments))
    for c in commitments:
        data += bytes([c["role"]]) + le32(c["index"]) + image(c["vec"]) + c["digest"] + c["crs"]
    return blake3(data)


def single_amount(out):
    """One amount (role 1, index 2): its transcript, fold challenge, limb digest and closing digests."""
    rng = SplitMix64(21)
    c = commitment(rng, 1, 2)
    bit_digests = [rng.digest() for _ in range(64)]
    layer0 = rng.digest()
    t = amount_transcript(1, 2, c)
    t.append_u32(b"range.layer", 0)
    t.append(b"range.layer.digest", layer0)
    out["fold_challenge_round0"] = t.challenge(b"hidden.mlwe.range.fold.challenge", 32).hex()

    limb = b"Murok-Native-RangeIPA-Hidden-MLWE-Limb16ExactReconstruction-v8" + bytes([1]) + le32(2) + c["digest"]
    limb += CRS + CONTEXT
    for j in range(4):
        limb += le32(j) + b"".join(le32(16 * j + b) + bit_digests[16 * j + b] for b in range(16))
    out["limb_digest"] = blake3(limb).hex()

    cbit_root, final, bitness, binding, zero_opening = (rng.digest() for _ in range(5))
    norm = digest_bytes(b"hidden-range.mlwe.norm-bounded-opening",
                        [bytes([1]), le32(2), c["digest"], c["crs"], cbit_root, final, le64(1), le64(1048576)])
    out["norm_digest"] = norm.hex()
    bit = commitment(rng, 3, 9)
    out["bit_leaf_9"] = digest_bytes(b"hidden-range.mlwe.bit-commitment", [
        bytes([1]), le32(2), le32(9), image(bit["vec"]), bit["digest"], c["digest"], c["crs"], CRS, CONTEXT]).hex()
    out["simulated_challenge_9"] = hash_to_scalar_fq(b"hidden-range.mlwe.bitness.simulated.challenge.v7", [
        bytes([1]), le32(2), le32(9), bytes([0]), image(bit["vec"]), bit["digest"], CRS, CONTEXT])
    nodes = [rng.digest() for _ in range(4)]
    challenge = rng.digest()
    out["fold_layer_3"] = blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Layer-v5" + le32(3) + le32(4) + b"".join(nodes)).hex()
    out["fold_node_3_1"] = digest_bytes(b"hidden-range.mlwe.fold-node", [
        le32(3), le32(1), nodes[2], nodes[3], challenge, c["digest"], c["crs"]]).hex()
    out["range_digest"] = digest_bytes(b"hidden-range.mlwe.amount-proof", [
        bytes([1]), le32(2), c["digest"], c["crs"], cbit_root, final, norm, bitness, binding, blake3(limb),
        zero_opening]).hex()


def transfer(out):
    """A transfer of one input and two outputs: balance and IPA root digests, the transcript digest."""
    rng = SplitMix64(22)
    amounts = [amount_summary(rng, 0, 0), amount_summary(rng, 1, 0), amount_summary(rng, 1, 1),
               amount_summary(rng, 2, 0)]
    mask = rng.polyvec(5)
    witness = rng.polyvec(6)
    error = rng.polyvec(5)
    opening_digest = rng.digest()
    tag, wlinf, elinf = rng.next(), rng.next(), rng.next()
    fee = rng.next()
    asset, crs_digest, context_digest = rng.digest(), rng.digest(), rng.digest()
    balance_digest, ipa_root, profile = rng.digest(), rng.digest(), rng.digest()
    context = bytes(range(40))

    data = b"Murok-Native-RangeIPA-Hidden-MLWE-Balance-v5" + b"".join(a["commitment"]["digest"] for a in amounts)
    data += opening_digest + image(mask) + le64(tag) + image(witness) + image(error) + context
    out["balance_digest"] = blake3(data).hex()
    out["ipa_root_digest"] = blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Root-v5" + b"".join(
        a["range_digest"] + a["commitment"]["digest"] for a in amounts)).hex()

    t = Merlin(b"Murok_v17_HiddenRangeIPA_MLWE_CanonicalTranscriptDAG")
    t.append(b"protocol", b"Murok-Native-RangeIPA-Hidden-MLWE-v5")
    t.append_u32(b"version", 5)
    t.append_u32(b"production.profile", 12)
    t.append(b"dag.policy", b"public->amount_nodes->balance->global; no mix-and-match subproof reuse")
    t.append_u32(b"input.count", 1)
    t.append_u32(b"output.count", 2)
    t.append_u64(b"fee", fee)
    t.append(b"asset.id", asset)
    t.append(b"crs.digest", crs_digest)
    t.append(b"range.context.digest", context_digest)
    t.append(b"amount.commitment.list", commitment_list_digest([a["commitment"] for a in amounts]))
    t.append_u32(b"proof.amount.count", 4)
    t.append_u32(b"dag.input.ordinal", 0)
    amount_node(t, b"input", amounts[0])
    for j in range(2):
        t.append_u32(b"dag.output.ordinal", j)
        amount_node(t, b"output", amounts[1 + j])
    amount_node(t, b"fee", amounts[3])
    t.append(b"balance.node.kind", b"mlwe-homomorphic-zero-opening-v16-sparse-challenge")
    t.append(b"balance.digest", balance_digest)
    t.append(b"balance.opening.digest", opening_digest)
    t.append(b"balance.mask.commitment", image(mask))
    t.append_u64(b"balance.challenge.tag", tag)
    t.append_u64(b"balance.witness.linf", wlinf)
    t.append_u64(b"balance.error.linf", elinf)
    t.append(b"ipa.root", ipa_root)
    t.append(b"soundness.profile", profile)
    t.append(b"context", context)
    out["transcript_digest"] = t.challenge(b"hidden.mlwe.range.ipa.transcript.dag.digest.v17", 32).hex()


def prover_labels(out):
    """The prover's own derivations: blinding seeds of an amount and of one of its bits, the seed of the
    seedless entry points, and the profile text."""
    seed = bytes(range(100, 132))
    ctx = lp(CONTEXT)
    out["amount_seed"] = blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Amount-Blinding-v5" + seed + bytes([1]) + le32(2) +
                                le64(1000) + CRS + ctx).hex()
    out["bit_seed"] = blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Bit-Blinding-v5" + seed + bytes([1]) + le32(2) +
                             le32(5) + bytes([1]) + CRS + ctx).hex()
    out["development_seed"] = blake3(b"Murok-Native-RangeIPA-Hidden-MLWE-Development-v5").hex()
    out["profile_text_blake3"] = blake3(PROFILE_TEXT).hex()


def main():
    out = {}
    single_amount(out)
    transfer(out)
    prover_labels(out)
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore" / "testdata" / "hidden_range_proof.json"
    path.write_text(json.dumps(out, indent=2, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
