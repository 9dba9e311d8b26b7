#!/usr/bin/env python3
"""Writes murokcore/testdata/log_membership.json: known answers for the log-membership proof v3
(ring root, fold, anchor base, small masks, digests, transcripts and one whole proof), computed by
this independent Python rendering of the proof's rules.

Everything is written from the published algorithms and the proof's rules, with no code shared
with the library: BLAKE3, Merlin and the framing helpers from the plain references beside this
script, the SHAKE samplers of gen_sampler_vectors.py (hashlib), and the ring arithmetic by plain
evaluation and interpolation.

Polynomials and vectors appear in the file as the SHA-256 of their raw image (each coefficient as
u64 LE, then the domain byte), so the file stays small while pinning every byte.
"""
import hashlib
import json
import pathlib
import struct

from blake3_reference import blake3
from gen_sampler_vectors import expand_poly_ntt, masking
from merlin_reference import Merlin
from murok_reference import hash_to_nonzero_scalar_fq, image, le64, lp

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "murokcore/testdata/log_membership.json"

# ---- the ring R_q and the shared samplers ------------------------------------------------------

Q = 167772161
N = 256
PSI = 57844624
PSI_POW = [pow(PSI, e, Q) for e in range(512)]
INV_N = pow(N, Q - 2, Q)


def sha256_hex(b):
    return hashlib.sha256(b).hexdigest()


def ntt(a):
    # slot k holds a(psi^(2k+1))
    return [sum(a[j] * PSI_POW[((2 * k + 1) * j) % 512] for j in range(N)) % Q for k in range(N)]


def intt(v):
    return [INV_N * sum(v[k] * PSI_POW[(-(2 * k + 1) * j) % 512] for k in range(N)) % Q for j in range(N)]


def mul(a, b):
    return intt([x * y % Q for x, y in zip(ntt(a), ntt(b))])


def add(a, b):
    return [(x + y) % Q for x, y in zip(a, b)]


def centred(v):
    return v if v <= (Q - 1) // 2 else Q - v


def expand_matrix(dst, seed):
    return [[expand_poly_ntt(dst, seed, r, c) for c in range(2)] for r in range(2)]


def mat_vec_zero_error(a_ntt, s):
    s_hat = [ntt(p) for p in s]
    return [intt([(a_ntt[r][0][k] * s_hat[0][k] + a_ntt[r][1][k] * s_hat[1][k]) % Q for k in range(N)])
            for r in range(2)]


def uniform_mod_q(label, parts):
    data = b"Murok-Lattice-BLAKE3-XOF-UniformModQ-Rejection-v1" + lp(label) + le64(len(parts))
    data += b"".join(lp(p) for p in parts)
    length = 64
    while True:
        stream = blake3(data, length)
        for i in range(0, length, 8):
            w = struct.unpack_from("<Q", stream, i)[0]
            if w <= 0xFFFFFFFFFD999709:
                return w % Q
        length *= 2


def sparse_challenge(seed, weight):
    stream = blake3(b"Murok-v3-Merlin-sparse-challenge-expansion" + seed, 2048)
    c = [0] * N
    used = set()
    i = 0
    while len(used) < weight:
        b0, b1 = stream[i], stream[i + 1]
        i += 2
        if b0 in used:
            continue
        used.add(b0)
        c[b0] = Q - 1 if b1 & 1 else 1
    return c


# ---- the proof's own rules ----------------------------------------------------------------------

MAT_A_DST = b"Murok-Lattice-MatA-SHAKE128-v1"
H_DST = b"Murok-Lattice-Linking-H-SHAKE128-v1"
H_SEED = b"Murok-Linking-Base-v1-Seed-0001" + b"\0"
SECRET_MASK_LABEL = b"Murok-Native-v3-LogMembership-Masking-Y-v1"
assert len(SECRET_MASK_LABEL) == 42 and len(H_SEED) == 32


def digest_polyvec(vec):
    return blake3(b"Murok-v3-polyvec-digest" + lp(b"fold.final.commitment") + image(vec))


def digest_polyvec_list(label, items):
    data = b"Murok-v3-polyvec-list-digest" + lp(label) + le64(len(items))
    data += b"".join(le64(i) + image(item) for i, item in enumerate(items))
    return blake3(data)


def open_fold_transcript(root, action, nullifier, notes):
    t = Merlin(b"Murok_v3_LogFolding")
    t.append(b"protocol", b"Murok-Native-v3-LogFolding")
    t.append_u32(b"wire.version", 3)
    for label, value in ((b"ring.root", root), (b"action.commitment", action), (b"nullifier", nullifier),
                         (b"kem.ciphertext.digest", notes)):
        t.append(label, value)
    return t


def level_scalar(seed):
    d = blake3(b"Murok-v3-Merlin-field-scalar-challenge-v1" + seed)
    return hash_to_nonzero_scalar_fq(b"merlin.field-scalar-challenge.rejection.v2", [seed, d[:8]])


def fold(ring, root, action, nullifier, notes):
    t = open_fold_transcript(root, action, nullifier, notes)
    level = list(ring)
    layers, scalars = [], []
    for i in range(6):
        left = digest_polyvec_list(b"fold.left.level", level[0::2])
        right = digest_polyvec_list(b"fold.right.level", level[1::2])
        t.append_u64(b"fold.layer", i)
        t.append(b"fold.left.digest", left)
        t.append(b"fold.right.digest", right)
        seed = t.challenge(b"fold.challenge.seed", 32)
        x = level_scalar(seed)
        scalars.append(x)
        level = [[add(level[2 * k][m], [x * v % Q for v in level[2 * k + 1][m]]) for m in range(2)]
                 for k in range(len(level) // 2)]
        folded = digest_polyvec_list(b"fold.next.level", level)
        t.append(b"fold.folded.digest", folded)
        layers.append((left, right, folded, seed))
    final = level[0]
    t.append(b"fold.final.commitment", digest_polyvec(final))
    return layers, t.challenge(b"fold.transcript.digest", 32), final, scalars


def small_poly(seed, attempt, tag):
    stream = blake3(b"Murok-Native-v3-LogMembership-SmallMask" + seed + struct.pack("<HQ", attempt, tag), N)
    return [(b % 65 - 32) % Q for b in stream]


def anchor_base(masking_seed):
    stream = blake3(b"Murok-Native-v3-LogMembership-AnchorBlindingBase" + masking_seed, 2 * N * 8)
    coeffs = [uniform_mod_q(b"log-membership.anchor-blinding-base.coeff.v2", [masking_seed, stream[8 * i:8 * i + 8]])
              for i in range(2 * N)]
    return [coeffs[:N], coeffs[N:]]


def hidden_inclusion(root, action, nullifier, notes, layers, path, final, final_copy, fold_digest):
    data = b"Murok-Native-v6-HiddenMembershipInclusion" + root + action + nullifier + notes
    for i in range(6):
        data += struct.pack("<I", i) + path[i] + b"".join(layers[i])
    return blake3(data + image(final) + image(final_copy) + fold_digest)


def membership_transcript(st, pf):
    t = Merlin(b"Murok_v3_LogMembership")
    messages = [
        (b"protocol", b"Murok-Native-v3-LogMembership"),
        (b"wire.tag", b"MUROKNTV3LOGFLD\0"),
        (b"wire.version", struct.pack("<I", 3)),
        (b"ring.root", st["root"]),
        (b"action.commitment", st["action"]),
        (b"nullifier", st["nullifier"]),
        (b"linking.tag", image(st["T"])),
        (b"masked.anchor", image(st["M"])),
        (b"anchor.base", image(st["B"])),
        (b"same.witness.seed.a", st["seed_a"]),
        (b"kem.digest", st["notes"]),
        (b"fold.transcript.digest", pf["fold_digest"]),
        (b"fold.final.commitment", image(pf["final"])),
        (b"w.same", image(pf["w_same"])),
        (b"w.linking", image(pf["w_linking"])),
    ]
    for i in range(6):
        messages += [(b"path.index", le64(i)), (b"path.digest", pf["path"][i])]
    messages.append((b"hidden.inclusion.digest", pf["hidden"]))
    for label, value in messages:
        t.append(label, value)
    return t


def transcript_digest(st, pf):
    t = membership_transcript(st, pf)
    t.append(b"z.secret", image(pf["z_secret"]))
    t.append(b"z.anchor.blinding", image([pf["z_ab"]]))
    return t.challenge(b"log.membership.transcript.digest", 32)


# ---- the fixture the C++ test rebuilds -----------------------------------------------------------

SEED_A = bytes(range(32))
MASKING_SEED = bytes(range(3, 35))
ACTION = bytes((0xA0 + i) % 256 for i in range(32))
NULLIFIER = bytes((0x40 + 3 * i) % 256 for i in range(32))
NOTES = bytes((0x11 * i) % 256 for i in range(32))
REAL_INDEX = 37
GAMMA, BETA = 524288, 78


def fixture_secret():
    return [[(((7 * i + 3 * p) % 5) - 2) % Q for i in range(N)] for p in range(2)]


def fixture_decoy(j):
    return [[(j * 1000003 + p * 7919 + i * 104729) % Q for i in range(N)] for p in range(2)]


def prove():
    s = fixture_secret()
    a = expand_matrix(MAT_A_DST, SEED_A)
    h = expand_matrix(H_DST, H_SEED)
    leaf = mat_vec_zero_error(a, s)
    ring = [leaf if j == REAL_INDEX else fixture_decoy(j) for j in range(64)]
    root = digest_polyvec_list(b"ring.leaves", ring)
    linking_tag = mat_vec_zero_error(h, s)
    layers, fold_digest, final, scalars = fold(ring, root, ACTION, NULLIFIER, NOTES)
    path = [layer[2] for layer in layers]
    hidden = hidden_inclusion(root, ACTION, NULLIFIER, NOTES, layers, path, final, final, fold_digest)
    base = anchor_base(MASKING_SEED)
    bound = GAMMA - BETA
    for k in range(512):
        r = small_poly(MASKING_SEED, k, 64)
        y_r = small_poly(MASKING_SEED, k, 65)
        y = [masking(MASKING_SEED, k, SECRET_MASK_LABEL + struct.pack("<H", i)) for i in range(2)]
        m = [add(leaf[i], mul(base[i], r)) for i in range(2)]
        a_y = mat_vec_zero_error(a, y)
        w_same = [add(a_y[i], mul(base[i], y_r)) for i in range(2)]
        w_linking = mat_vec_zero_error(h, y)
        st = dict(root=root, action=ACTION, nullifier=NULLIFIER, seed_a=SEED_A, notes=NOTES, T=linking_tag, M=m,
                  B=base)
        pf = dict(fold_digest=fold_digest, final=final, w_same=w_same, w_linking=w_linking, path=path, hidden=hidden)
        c = sparse_challenge(membership_transcript(st, pf).challenge(b"log.membership.same.witness.challenge", 32), 39)
        z_ab = add(y_r, mul(c, r))
        z_secret = [add(y[i], mul(c, s[i])) for i in range(2)]
        if all(centred(v) < bound for p in [z_ab] + z_secret for v in p):
            break
    else:
        raise RuntimeError("no attempt accepted")
    pf.update(z_ab=z_ab, z_secret=z_secret)
    # The relations the verifier checks hold for what this script produced.
    a_z = mat_vec_zero_error(a, z_secret)
    h_z = mat_vec_zero_error(h, z_secret)
    for i in range(2):
        assert add(a_z[i], mul(base[i], z_ab)) == add(w_same[i], mul(m[i], c))
        assert h_z[i] == add(w_linking[i], mul(linking_tag[i], c))
    return {
        "leaf_sha256": sha256_hex(image(leaf)),
        "linking_tag_sha256": sha256_hex(image(linking_tag)),
        "ring_root": root.hex(),
        "layers": [{"left": l.hex(), "right": r_.hex(), "folded": f.hex(), "seed": sd.hex()}
                   for l, r_, f, sd in layers],
        "level_scalars": scalars,
        "fold_transcript_digest": fold_digest.hex(),
        "final_commitment_sha256": sha256_hex(image(final)),
        "final_commitment_digest": digest_polyvec(final).hex(),
        "hidden_inclusion_digest": hidden.hex(),
        "anchor_base_sha256": sha256_hex(image(base)),
        "anchor_base_head": [base[0][:4], base[1][:4]],
        "accepted_attempt": k,
        "masked_anchor_sha256": sha256_hex(image(m)),
        "w_same_sha256": sha256_hex(image(w_same)),
        "w_linking_sha256": sha256_hex(image(w_linking)),
        "challenge_plus": [i for i in range(N) if c[i] == 1],
        "challenge_minus": [i for i in range(N) if c[i] == Q - 1],
        "z_secret_sha256": sha256_hex(image(z_secret)),
        "z_anchor_blinding_sha256": sha256_hex(image([z_ab])),
        "transcript_digest": transcript_digest(st, pf).hex(),
    }


def main():
    arity4 = Merlin(b"Murok_v4_Arity4LogFolding")
    arity4.append(b"protocol", b"Murok-Native-v4-Arity4LogFolding")
    arity4.append_u32(b"wire.version", 4)
    arity4.append_u32(b"fold.arity", 4)
    for label, value in ((b"ring.root", NOTES), (b"action.commitment", ACTION), (b"nullifier", NULLIFIER),
                         (b"kem.ciphertext.digest", SEED_A)):
        arity4.append(label, value)
    three = [fixture_decoy(j) for j in range(3)]
    doc = {
        "fixture": {
            "same_witness_seed": SEED_A.hex(), "masking_seed": MASKING_SEED.hex(), "action_commitment": ACTION.hex(),
            "nullifier": NULLIFIER.hex(), "notes_digest": NOTES.hex(), "real_index": REAL_INDEX,
            "secret": "poly p, coefficient i: ((7i + 3p) mod 5) - 2",
            "decoy": "leaf j, poly p, coefficient i: (1000003j + 7919p + 104729i) mod q",
        },
        "small_poly": {"attempt": 3, "tag": 64, "coeffs": small_poly(MASKING_SEED, 3, 64)},
        "empty_ring_leaves_digest": digest_polyvec_list(b"ring.leaves", []).hex(),
        "three_decoys_digest": digest_polyvec_list(b"fold.left.level", three).hex(),
        "decoy0_final_commitment_digest": digest_polyvec(three[0]).hex(),
        "profile_digest": blake3(b"Murok native log-membership v3 profile: "
                                 b"merlin+folding+same-witness+norm-bound; audit-pending").hex(),
        "arity4_probe": arity4.challenge(b"probe", 32).hex(),
        "proof": prove(),
    }
    OUT.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
