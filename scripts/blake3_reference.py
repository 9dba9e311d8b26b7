#!/usr/bin/env python3
"""A plain BLAKE3 (hash mode, extendable output) in pure Python, written from the published
algorithm, for the generators of known answers. Slow but independent of the project's C++ code.
Run directly to check it against /work/shared/vectors/blake3.json style vectors given as an argument."""
import json
import sys

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
M32 = 0xFFFFFFFF


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def _g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & M32
    v[d] = _rotr(v[d] ^ v[a], 16)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _rotr(v[b] ^ v[c], 12)
    v[a] = (v[a] + v[b] + y) & M32
    v[d] = _rotr(v[d] ^ v[a], 8)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _rotr(v[b] ^ v[c], 7)


def _compress(cv, block, counter, block_len, flags):
    m = [int.from_bytes(block[4 * i:4 * i + 4], "little") for i in range(16)]
    v = cv[:] + IV[:4] + [counter & M32, counter >> 32, block_len, flags]
    for r in range(7):
        _g(v, 0, 4, 8, 12, m[0], m[1])
        _g(v, 1, 5, 9, 13, m[2], m[3])
        _g(v, 2, 6, 10, 14, m[4], m[5])
        _g(v, 3, 7, 11, 15, m[6], m[7])
        _g(v, 0, 5, 10, 15, m[8], m[9])
        _g(v, 1, 6, 11, 12, m[10], m[11])
        _g(v, 2, 7, 8, 13, m[12], m[13])
        _g(v, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[PERM[i]] for i in range(16)]
    return [v[i] ^ v[i + 8] for i in range(8)] + [v[i + 8] ^ cv[i] for i in range(8)]


def _words_to_bytes(words):
    return b"".join(w.to_bytes(4, "little") for w in words)


def _chunk_output(chunk, counter):
    """The inputs of the last compression of a chunk: (cv, block, counter, len, flags)."""
    cv = IV[:]
    blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
    for i, block in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END if i == len(blocks) - 1 else 0)
        padded = block.ljust(64, b"\0")
        if i == len(blocks) - 1:
            return cv, padded, counter, len(block), flags
        cv = _compress(cv, padded, counter, 64, flags)[:8]


def _cv(output):
    cv, block, counter, block_len, flags = output
    return _compress(cv, block, counter, block_len, flags)[:8]


def _parent_output(left_cv, right_cv):
    return IV[:], _words_to_bytes(left_cv + right_cv), 0, 64, PARENT


def _subtree_output(data, first_chunk):
    """Output inputs of the subtree over `data` (a power-of-two number of chunks on the left)."""
    if len(data) <= 1024:
        return _chunk_output(data, first_chunk)
    left_chunks = 1
    while (left_chunks * 2) * 1024 < len(data):
        left_chunks *= 2
    left = _subtree_output(data[:left_chunks * 1024], first_chunk)
    right = _subtree_output(data[left_chunks * 1024:], first_chunk + left_chunks)
    return _parent_output(_cv(left), _cv(right))


def blake3(data, length=32):
    cv, block, _, block_len, flags = _subtree_output(bytes(data), 0)
    out = b""
    counter = 0
    while len(out) < length:
        out += _words_to_bytes(_compress(cv, block, counter, block_len, flags | ROOT))
        counter += 1
    return out[:length]


if __name__ == "__main__":
    vectors = json.load(open(sys.argv[1]))
    for case in vectors["cases"]:
        data = bytes(i % 251 for i in range(case["input_len"]))
        expected = case["hash"]
        got = blake3(data, len(expected) // 2).hex()
        assert got == expected, case["input_len"]
    print("ok", len(vectors["cases"]))
