#!/usr/bin/env python3
"""Writes murokcore/testdata/log_membership.json: known answers for the log-membership proof v3
(ring root, fold, anchor base, small masks, digests, transcripts and one whole proof), computed by
this independent Python rendering of the proof's rules.

Everything below is written from the published algorithms and the proof's rules, with no code
shared with the library: BLAKE3 and Keccak-f[1600] (for STROBE-128 and Merlin) in pure Python,
SHAKE from hashlib, and the ring arithmetic by plain evaluation and interpolation. The script checks
its BLAKE3, Keccak and Merlin against published answers before it writes anything.

Polynomials and vectors appear in the file as the SHA-256 of their raw image (each coefficient as
u64 LE, then the domain byte), so the file stays small while pinning every byte.
"""
import hashlib
import json
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "murokcore/testdata/log_membership.json"

# ---- BLAKE3 (plain mode, extendable output) ---------------------------------------------------

M32 = 0xFFFFFFFF
IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT_FLAG = 1, 2, 4, 8
CHUNK_LEN = 1024


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    v = s[d] ^ s[a]
    s[d] = ((v >> 16) | (v << 16)) & M32
    s[c] = (s[c] + s[d]) & M32
    v = s[b] ^ s[c]
    s[b] = ((v >> 12) | (v << 20)) & M32
    s[a] = (s[a] + s[b] + y) & M32
    v = s[d] ^ s[a]
    s[d] = ((v >> 8) | (v << 24)) & M32
    s[c] = (s[c] + s[d]) & M32
    v = s[b] ^ s[c]
    s[b] = ((v >> 7) | (v << 25)) & M32


def _compress(cv, words, counter, block_len, flags):
    s = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, block_len, flags]
    m = list(words)
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in PERM]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


def _words(block):
    return list(struct.unpack("<16I", block.ljust(64, b"\0")))


class _Output:
    def __init__(self, cv, block, counter, block_len, flags):
        self.cv, self.block, self.counter, self.block_len, self.flags = cv, block, counter, block_len, flags

    def chaining_value(self):
        return _compress(self.cv, _words(self.block), self.counter, self.block_len, self.flags)[:8]

    def root_bytes(self, n):
        out = bytearray()
        counter = 0
        while len(out) < n:
            s = _compress(self.cv, _words(self.block), counter, self.block_len, self.flags | ROOT_FLAG)
            out += struct.pack("<16I", *s)
            counter += 1
        return bytes(out[:n])


class Blake3:
    def __init__(self, data=b""):
        self.stack = []
        self.chunks = 0  # completed chunks
        self.chunk = bytearray()
        if data:
            self.update(data)

    def update(self, data):
        data = memoryview(bytes(data))
        while len(data):
            if len(self.chunk) == CHUNK_LEN:
                self._push(self._chunk_output().chaining_value())
                self.chunk = bytearray()
            take = min(CHUNK_LEN - len(self.chunk), len(data))
            self.chunk += data[:take]
            data = data[take:]
        return self

    def _chunk_output(self):
        cv = IV
        blocks = [bytes(self.chunk[i:i + 64]) for i in range(0, len(self.chunk), 64)] or [b""]
        for i, block in enumerate(blocks[:-1]):
            cv = _compress(cv, _words(block), self.chunks, 64, CHUNK_START if i == 0 else 0)[:8]
        last = blocks[-1]
        flags = CHUNK_END | (CHUNK_START if len(blocks) == 1 else 0)
        return _Output(cv, last, self.chunks, len(last), flags)

    def _push(self, cv):
        self.chunks += 1
        total = self.chunks
        while total & 1 == 0:
            left = self.stack.pop()
            cv = _compress(IV, left + cv, 0, 64, PARENT)[:8]
            total >>= 1
        self.stack.append(cv)

    def digest(self, n=32):
        out = self._chunk_output()
        for left in reversed(self.stack):
            right = out.chaining_value()
            out = _Output(IV, struct.pack("<16I", *(left + right)), 0, 64, PARENT)
        return out.root_bytes(n)


def blake3(data, n=32):
    return Blake3(data).digest(n)


# ---- Keccak-f[1600], STROBE-128, Merlin -------------------------------------------------------

M64 = (1 << 64) - 1


def _rc(t):
    r = 1
    for _ in range(t % 255):
        r <<= 1
        if r & 0x100:
            r ^= 0x171
    return r & 1


RC = [sum(_rc(j + 7 * i) << ((1 << j) - 1) for j in range(7)) for i in range(24)]
ROT = [[0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61], [28, 55, 25, 21, 56], [27, 20, 39, 8, 14]]


def _rol(v, n):
    return ((v << n) | (v >> (64 - n))) & M64 if n else v


def keccak_f(state):
    a = list(struct.unpack("<25Q", bytes(state)))
    for rnd in range(24):
        c = [a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20] for x in range(5)]
        d = [c[(x - 1) % 5] ^ _rol(c[(x + 1) % 5], 1) for x in range(5)]
        a = [a[i] ^ d[i % 5] for i in range(25)]
        b = [0] * 25
        for x in range(5):
            for y in range(5):
                b[y + 5 * ((2 * x + 3 * y) % 5)] = _rol(a[x + 5 * y], ROT[x][y])
        a = [b[i] ^ (~b[(i % 5 + 1) % 5 + 5 * (i // 5)] & b[(i % 5 + 2) % 5 + 5 * (i // 5)]) for i in range(25)]
        a[0] ^= RC[rnd]
    state[:] = struct.pack("<25Q", *a)


def sha3_256(data):
    state = bytearray(200)
    padded = bytearray(data) + b"\x06"
    padded += b"\0" * (-len(padded) % 136)
    padded[-1] |= 0x80
    for off in range(0, len(padded), 136):
        for i in range(136):
            state[i] ^= padded[off + i]
        keccak_f(state)
    return bytes(state[:32])


FLAG_I, FLAG_A, FLAG_C, FLAG_T, FLAG_M = 1, 2, 4, 8, 16
STROBE_R = 166


class Strobe128:
    def __init__(self, protocol):
        self.st = bytearray(200)
        self.st[0:6] = bytes([1, STROBE_R + 2, 1, 0, 1, 96])
        self.st[6:18] = b"STROBEv1.0.2"
        keccak_f(self.st)
        self.pos = self.pos_begin = self.cur_flags = 0
        self.meta_ad(protocol, False)

    def _run_f(self):
        self.st[self.pos] ^= self.pos_begin
        self.st[self.pos + 1] ^= 0x04
        self.st[STROBE_R + 1] ^= 0x80
        keccak_f(self.st)
        self.pos = self.pos_begin = 0

    def _absorb(self, data):
        for byte in data:
            self.st[self.pos] ^= byte
            self.pos += 1
            if self.pos == STROBE_R:
                self._run_f()

    def _squeeze(self, n):
        out = bytearray()
        for _ in range(n):
            out.append(self.st[self.pos])
            self.st[self.pos] = 0
            self.pos += 1
            if self.pos == STROBE_R:
                self._run_f()
        return bytes(out)

    def _begin(self, flags, more):
        if more:
            assert flags == self.cur_flags
            return
        old_begin = self.pos_begin
        self.pos_begin = self.pos + 1
        self.cur_flags = flags
        self._absorb(bytes([old_begin, flags]))
        if flags & FLAG_C and self.pos != 0:
            self._run_f()

    def meta_ad(self, data, more):
        self._begin(FLAG_M | FLAG_A, more)
        self._absorb(data)

    def ad(self, data, more):
        self._begin(FLAG_A, more)
        self._absorb(data)

    def prf(self, n, more):
        self._begin(FLAG_I | FLAG_A | FLAG_C, more)
        return self._squeeze(n)


class Merlin:
    def __init__(self, label):
        self.strobe = Strobe128(b"Merlin v1.0")
        self.append(b"dom-sep", label)

    def append(self, label, message):
        self.strobe.meta_ad(label, False)
        self.strobe.meta_ad(struct.pack("<I", len(message)), True)
        self.strobe.ad(message, False)

    def append_u32(self, label, v):
        self.append(label, struct.pack("<I", v))

    def append_u64(self, label, v):
        self.append(label, struct.pack("<Q", v))

    def challenge(self, label, n):
        self.strobe.meta_ad(label, False)
        self.strobe.meta_ad(struct.pack("<I", n), True)
        return self.strobe.prf(n, False)


def self_check():
    vectors = json.loads((ROOT / "primitives/testdata/blake3.json").read_text())
    for case in vectors["cases"]:
        n = case["input_len"]
        if n <= 8193:  # enough to cover multi-block chunks and three levels of parents
            want = bytes.fromhex(case["hash"])
            assert blake3(bytes(i % 251 for i in range(n)), len(want)) == want, n
    for msg in (b"", b"abc", bytes(range(200)) * 3):
        assert sha3_256(msg) == hashlib.sha3_256(msg).digest()
    t = Merlin(b"test protocol")
    t.append(b"some label", b"some data")
    assert t.challenge(b"challenge", 32).hex() == \
        "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615"


# ---- the ring R_q and the shared samplers ------------------------------------------------------

Q = 167772161
N = 256
PSI = 57844624
PSI_POW = [pow(PSI, e, Q) for e in range(512)]
INV_N = pow(N, Q - 2, Q)


def le64(v):
    return struct.pack("<Q", v)


def lp(b):
    return le64(len(b)) + b


def image(poly, domain=0):
    return b"".join(le64(c) for c in poly) + bytes([domain])


def vec_image(vec, domain=0):
    return b"".join(image(p, domain) for p in vec)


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


def expand_poly_ntt(dst, seed, row, col):
    stream = hashlib.shake_128(dst + seed + struct.pack("<HH", row, col)).digest(4096)
    out = []
    for off in range(0, len(stream), 4):
        x = struct.unpack_from("<I", stream, off)[0] & 0x0FFFFFFF
        if x < Q:
            out.append(x)
            if len(out) == N:
                return out
    raise RuntimeError("stream too short")


def expand_matrix(dst, seed):
    return [[expand_poly_ntt(dst, seed, r, c) for c in range(2)] for r in range(2)]


def mat_vec_zero_error(a_ntt, s):
    s_hat = [ntt(p) for p in s]
    return [intt([(a_ntt[r][0][k] * s_hat[0][k] + a_ntt[r][1][k] * s_hat[1][k]) % Q for k in range(N)])
            for r in range(2)]


def masking(seed, nonce, dst):
    data = b"Murok-Lattice-Masking-SHAKE256-Uniform-v1" + lp(dst) + seed + struct.pack("<H", nonce)
    stream = hashlib.shake_256(data).digest(3 * N)
    return [(stream[3 * i] + 256 * stream[3 * i + 1] + 65536 * (stream[3 * i + 2] & 15) - 524288) % Q
            for i in range(N)]


def rejection_words(data, bound, modulus, offset=0):
    stream = Blake3(data).digest(64)
    i = 0
    while True:
        if i + 8 > len(stream):
            stream = Blake3(data).digest(len(stream) * 2)
        w = struct.unpack_from("<Q", stream, i)[0]
        i += 8
        if w <= bound:
            return w % modulus + offset


def framed(domain, label, parts):
    return domain + lp(label) + le64(len(parts)) + b"".join(lp(p) for p in parts)


def uniform_mod_q(label, parts):
    return rejection_words(framed(b"Murok-Lattice-BLAKE3-XOF-UniformModQ-Rejection-v1", label, parts),
                           0xFFFFFFFFFD999709, Q)


def nonzero_scalar(label, parts):
    return rejection_words(framed(b"Murok-FiatShamir-FqStar-Rejection-v1", label, parts),
                           0xFFFFFFFFF9FFFFFF, Q - 1, 1)


def sparse_challenge(seed, weight):
    stream = Blake3(b"Murok-v3-Merlin-sparse-challenge-expansion" + seed).digest(2048)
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
    return blake3(b"Murok-v3-polyvec-digest" + lp(b"fold.final.commitment") + vec_image(vec))


def digest_polyvec_list(label, items):
    data = b"Murok-v3-polyvec-list-digest" + lp(label) + le64(len(items))
    data += b"".join(le64(i) + vec_image(item) for i, item in enumerate(items))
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
    return nonzero_scalar(b"merlin.field-scalar-challenge.rejection.v2", [seed, d[:8]])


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
    return blake3(data + vec_image(final) + vec_image(final_copy) + fold_digest)


def membership_transcript(st, pf):
    t = Merlin(b"Murok_v3_LogMembership")
    t.append(b"protocol", b"Murok-Native-v3-LogMembership")
    t.append(b"wire.tag", b"MUROKNTV3LOGFLD\0")
    t.append_u32(b"wire.version", 3)
    t.append(b"ring.root", st["root"])
    t.append(b"action.commitment", st["action"])
    t.append(b"nullifier", st["nullifier"])
    t.append(b"linking.tag", vec_image(st["T"]))
    t.append(b"masked.anchor", vec_image(st["M"]))
    t.append(b"anchor.base", vec_image(st["B"]))
    t.append(b"same.witness.seed.a", st["seed_a"])
    t.append(b"kem.digest", st["notes"])
    t.append(b"fold.transcript.digest", pf["fold_digest"])
    t.append(b"fold.final.commitment", vec_image(pf["final"]))
    t.append(b"w.same", vec_image(pf["w_same"]))
    t.append(b"w.linking", vec_image(pf["w_linking"]))
    for i in range(6):
        t.append_u64(b"path.index", i)
        t.append(b"path.digest", pf["path"][i])
    t.append(b"hidden.inclusion.digest", pf["hidden"])
    return t


def transcript_digest(st, pf):
    t = membership_transcript(st, pf)
    t.append(b"z.secret", vec_image(pf["z_secret"]))
    t.append(b"z.anchor.blinding", image(pf["z_ab"]))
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
        "leaf_sha256": sha256_hex(vec_image(leaf)),
        "linking_tag_sha256": sha256_hex(vec_image(linking_tag)),
        "ring_root": root.hex(),
        "layers": [{"left": l.hex(), "right": r_.hex(), "folded": f.hex(), "seed": sd.hex()}
                   for l, r_, f, sd in layers],
        "level_scalars": scalars,
        "fold_transcript_digest": fold_digest.hex(),
        "final_commitment_sha256": sha256_hex(vec_image(final)),
        "final_commitment_digest": digest_polyvec(final).hex(),
        "hidden_inclusion_digest": hidden.hex(),
        "anchor_base_sha256": sha256_hex(vec_image(base)),
        "anchor_base_head": [base[0][:4], base[1][:4]],
        "accepted_attempt": k,
        "masked_anchor_sha256": sha256_hex(vec_image(m)),
        "w_same_sha256": sha256_hex(vec_image(w_same)),
        "w_linking_sha256": sha256_hex(vec_image(w_linking)),
        "challenge_plus": [i for i in range(N) if c[i] == 1],
        "challenge_minus": [i for i in range(N) if c[i] == Q - 1],
        "z_secret_sha256": sha256_hex(vec_image(z_secret)),
        "z_anchor_blinding_sha256": sha256_hex(image(z_ab)),
        "transcript_digest": transcript_digest(st, pf).hex(),
    }


def main():
    self_check()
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
