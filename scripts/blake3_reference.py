#!/usr/bin/env python3
"""A plain, slow BLAKE3 (hash mode with extendable output) written from the published algorithm,
for the generator scripts that compute known answers independently of the library's own code.

Run directly, it checks itself against primitives/testdata/blake3.json (its hash-mode cases)."""
import json
import pathlib
import struct
import sys

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERMUTATION = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
BLOCK_LEN, CHUNK_LEN = 64, 1024
MASK = 0xFFFFFFFF


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & MASK


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & MASK
    s[d] = _rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = _rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & MASK
    s[d] = _rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = _rotr(s[b] ^ s[c], 7)


def _compress(cv, block_words, counter, block_len, flags):
    s = list(cv) + IV[:4] + [counter & MASK, (counter >> 32) & MASK, block_len, flags]
    m = list(block_words)
    for round_index in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if round_index < 6:
            m = [m[i] for i in PERMUTATION]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


def _words(block):
    return list(struct.unpack("<16I", block.ljust(BLOCK_LEN, b"\0")))


def _chunk_output(cv, chunk, counter):
    """Compresses every block but the last; returns the inputs of the last compression."""
    blocks = [chunk[i:i + BLOCK_LEN] for i in range(0, len(chunk), BLOCK_LEN)] or [b""]
    for index, block in enumerate(blocks[:-1]):
        flags = CHUNK_START if index == 0 else 0
        cv = _compress(cv, _words(block), counter, BLOCK_LEN, flags)[:8]
    flags = (CHUNK_START if len(blocks) == 1 else 0) | CHUNK_END
    return (cv, _words(blocks[-1]), counter, len(blocks[-1]), flags)


def _chaining_value(output):
    return _compress(*output)[:8]


def _parent_output(left, right):
    return (IV, left + right, 0, BLOCK_LEN, PARENT)


def blake3(data, length=32):
    """BLAKE3 of data in hash mode, `length` bytes of output (the first 32 are the default hash)."""
    chunks = [data[i:i + CHUNK_LEN] for i in range(0, len(data), CHUNK_LEN)] or [b""]
    stack = []
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chaining_value(_chunk_output(IV, chunk, counter))
        total = counter + 1
        while total & 1 == 0:  # merge completed subtrees
            cv = _chaining_value(_parent_output(stack.pop(), cv))
            total >>= 1
        stack.append(cv)
    output = _chunk_output(IV, chunks[-1], len(chunks) - 1)
    while stack:
        output = _parent_output(stack.pop(), _chaining_value(output))
    cv, words, _, block_len, flags = output
    out = b""
    block_counter = 0
    while len(out) < length:
        state = _compress(cv, words, block_counter, block_len, flags | ROOT)
        out += struct.pack("<16I", *state)
        block_counter += 1
    return out[:length]


def _self_check():
    path = pathlib.Path(__file__).resolve().parent.parent / "primitives/testdata/blake3.json"
    doc = json.loads(path.read_text())
    for case in doc["cases"]:
        data = bytes(i % 251 for i in range(case["input_len"]))
        want = bytes.fromhex(case["hash"])
        if blake3(data, len(want)) != want:
            sys.exit(f"blake3 mismatch at input length {case['input_len']}")
    print(f"{len(doc['cases'])} blake3 cases agree")


if __name__ == "__main__":
    _self_check()
