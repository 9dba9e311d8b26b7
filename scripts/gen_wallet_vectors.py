#!/usr/bin/env python3
"""Known answers for the ring wallet, computed apart from the C++ code.

Writes tarvel/wallet/testdata/wallet_vectors.json: for a few 32-byte entropies the 24 words, the
SHA-256 of the derived Dilithium2 and ML-KEM-768 public keys, and the ring address; the ternary seed
expansion of spend secrets; and a sealed secret field under a passphrase key.

Dilithium2 (round-3 version 3.1) key generation is written out here from its published definition and
checked against the shared Dilithium2 vectors before use; ML-KEM-768 comes from the Python
`cryptography` package (FIPS 203, key pair from d || z); scrypt from hashlib.

    python3 scripts/gen_wallet_vectors.py [path/to/dilithium2.json]
"""

import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric import mlkem
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tarvel", "wallet", "testdata", "wallet_vectors.json")

# ---- the word list, by its rule ----
PREFIXES = ["b", "br", "c", "cr", "d", "dr", "f", "g", "gr", "k", "kr", "m", "n", "p", "pr", "t"]
VOWELS = ["a", "ae", "ai", "ao", "e", "ea", "ei", "i", "ia", "io", "o", "oa", "oi", "u", "ua", "ui"]
ENDINGS = ["n", "r", "s", "t", "l", "m", "k", "d"]


def word(i):
    return PREFIXES[i >> 7] + VOWELS[(i >> 3) & 15] + ENDINGS[i & 7]


def mnemonic(entropy):
    bits = int.from_bytes(entropy + hashlib.sha256(entropy).digest()[:1], "big")
    return " ".join(word((bits >> (264 - 11 * (k + 1))) & 0x7FF) for k in range(24))


def stream(seed, n):
    out = b""
    k = 0
    while len(out) < n:
        out += hashlib.sha256(seed + k.to_bytes(8, "big")).digest()
        k += 1
    return out[:n]


# ---- Dilithium2, version 3.1, key generation only ----
Q = 8380417
N = 256


def poly_uniform(rho, nonce):
    xof = hashlib.shake_128(rho + nonce.to_bytes(2, "little")).digest(168 * 10)
    coeffs, pos = [], 0
    while len(coeffs) < N:
        t = int.from_bytes(xof[pos:pos + 3], "little") & 0x7FFFFF
        pos += 3
        if t < Q:
            coeffs.append(t)
    return coeffs


def poly_uniform_eta2(rhoprime, nonce):
    xof = hashlib.shake_256(rhoprime + nonce.to_bytes(2, "little")).digest(136 * 4)
    coeffs = []
    for b in xof:
        for t in (b & 0x0F, b >> 4):
            if t < 15 and len(coeffs) < N:
                coeffs.append(2 - t % 5)
        if len(coeffs) == N:
            break
    return coeffs


# The matrix is sampled in the NTT domain: entry k is the polynomial's value at ZETA^(2 brv(k) + 1),
# brv reversing 8 bits. Transforms here are plain evaluation and interpolation at those points.
ZETA = 1753
POINTS = [pow(ZETA, 2 * int(f"{k:08b}"[::-1], 2) + 1, Q) for k in range(N)]


def ntt(a):
    return [sum(c * pow(w, i, Q) for i, c in enumerate(a) if c) % Q for w in POINTS]


def inverse_ntt(values):
    inv_n = pow(N, Q - 2, Q)
    inv_points = [pow(w, Q - 2, Q) for w in POINTS]
    return [inv_n * sum(v * pow(w, i, Q) for v, w in zip(values, inv_points)) % Q for i in range(N)]


def pack_bits(values, width):
    acc = 0
    for i, v in enumerate(values):
        acc |= v << (width * i)
    return acc.to_bytes(len(values) * width // 8, "little")


def dilithium2_public_key(seed):
    buf = hashlib.shake_256(seed).digest(128)
    rho, rhoprime = buf[:32], buf[32:96]
    s1 = [poly_uniform_eta2(rhoprime, i) for i in range(4)]
    s2 = [poly_uniform_eta2(rhoprime, 4 + i) for i in range(4)]
    s1_hat = [ntt(s) for s in s1]
    t1 = []
    for i in range(4):
        product = [0] * N
        for j in range(4):
            a_hat = poly_uniform(rho, (i << 8) + j)
            product = [(x + a * b) % Q for x, a, b in zip(product, a_hat, s1_hat[j])]
        t = [(x + e) % Q for x, e in zip(inverse_ntt(product), s2[i])]
        t1 += [(c + (1 << 12) - 1) >> 13 for c in t]
    return rho + pack_bits(t1, 10)


def check_dilithium(vectors_path):
    cases = json.load(open(vectors_path))["cases"]
    for case in cases[:2]:
        got = dilithium2_public_key(bytes.fromhex(case["seed"])).hex()
        if got != case["public_key"]:
            sys.exit("dilithium2 key generation disagrees with " + vectors_path)


# ---- Bech32 ring addresses ----
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def ring_address(public_key):
    hrp = "tvlr"
    payload = bytes([3]) + public_key
    acc, bits, data = 0, 0, []
    for b in payload:
        acc = acc << 8 | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append(acc >> bits & 31)
    if bits:
        data.append(acc << (5 - bits) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = bech32_polymod(expanded + data + [0] * 6) ^ 1
    checksum = [polymod >> 5 * (5 - i) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum)


def wallet(entropy):
    pqc_seed = stream(hashlib.sha256(b"tarvel-ringwallet-pqc-v1" + entropy).digest(), 32)
    mlkem_seed = stream(hashlib.sha256(b"tarvel-ringwallet-mlkem-seed-v1" + entropy).digest(), 64)
    pqc_pub = dilithium2_public_key(pqc_seed)
    mlkem_pub = mlkem.MLKEM768PrivateKey.from_seed_bytes(mlkem_seed).public_key().public_bytes_raw()
    return {
        "entropy": entropy.hex(),
        "mnemonic": mnemonic(entropy),
        "pqc_pub_sha256": hashlib.sha256(pqc_pub).hexdigest(),
        "mlkem_priv_hex": mlkem_seed.hex(),
        "mlkem_pub_sha256": hashlib.sha256(mlkem_pub).hexdigest(),
        "address": ring_address(mlkem_pub),
    }


# ---- spend-secret seed expansion ----
def poly_from_seed(seed, domain):
    coeffs = b""
    for i in range(256):
        r = hashlib.sha256(b"Tarvel Murok v3 small poly seed v2" + seed + i.to_bytes(8, "little")).digest()[0] % 3
        coeffs += [0, 1, 167772160][r].to_bytes(4, "little")
    return bytes([0x08, domain, 0x12, 0x80, 0x08]) + coeffs


def vec2_from_seed(seed):
    out = b""
    for b in (0, 1):
        poly = poly_from_seed(seed + bytes([b]), 1)
        out += bytes([0x0A, 0x85, 0x08]) + poly
    return out


# ---- a sealed secret field ----
def sealed_field():
    passphrase, salt = b"correct horse", bytes(range(16))
    n, r, p = 1024, 8, 1
    key = hashlib.scrypt(passphrase, salt=salt, n=n, r=r, p=p, dklen=32)
    nonce = bytes(range(100, 112))
    field, address, plaintext = "mnemonic", "tvlr1example", b"ban bar bad"
    aad = b"tarvel-ringwallet-secret-v1\x00" + field.encode() + b"\x00" + address.encode()
    sealed = nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, aad)
    import base64
    return {
        "passphrase": passphrase.decode(), "salt": salt.hex(), "n": n, "r": r, "p": p, "key": key.hex(),
        "nonce": nonce.hex(), "field": field, "address": address, "plaintext": plaintext.decode(),
        "sealed": "enc:v1:" + base64.b64encode(sealed).decode(),
    }


def main():
    vectors = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "..", "shared", "vectors", "dilithium2.json")
    if os.path.exists(vectors):
        check_dilithium(vectors)
    else:
        print("warning: Dilithium2 vectors not found; key generation not cross-checked", file=sys.stderr)
    seed = hashlib.sha256(b"spend secret seed").digest()
    out = {
        "wallets": [wallet(bytes(32)), wallet(bytes(range(32))), wallet(hashlib.sha256(b"tarvel wallet").digest())],
        "seed_expansion": {
            "seed": seed.hex(),
            "poly_sha256": hashlib.sha256(poly_from_seed(seed, 1)).hexdigest(),
            "vec2_sha256": hashlib.sha256(vec2_from_seed(seed)).hexdigest(),
        },
        "sealed_field": sealed_field(),
    }
    with open(OUT, "w") as f:
        json.dump(out, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
