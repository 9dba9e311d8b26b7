"""BLAKE3 in plain Python (hash mode, any output length), written from the published algorithm so
that the known-answer generators do not depend on the library's own BLAKE3. Slow (a few hundred
kilobytes a second), which is enough for generating test vectors. `self_check` compares it with the
shared BLAKE3 vectors when they are present."""
import json
import pathlib
import struct

IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
BLOCK_LEN, CHUNK_LEN = 64, 1024
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    t = s[d] ^ s[a]
    s[d] = ((t >> 16) | (t << 16)) & M32
    s[c] = (s[c] + s[d]) & M32
    t = s[b] ^ s[c]
    s[b] = ((t >> 12) | (t << 20)) & M32
    s[a] = (s[a] + s[b] + y) & M32
    t = s[d] ^ s[a]
    s[d] = ((t >> 8) | (t << 24)) & M32
    s[c] = (s[c] + s[d]) & M32
    t = s[b] ^ s[c]
    s[b] = ((t >> 7) | (t << 25)) & M32


def compress(cv, block, counter, block_len, flags):
    """The 16-word output of the compression function over one 64-byte block."""
    m = list(struct.unpack("<16I", block))
    s = list(cv) + list(IV[:4]) + [counter & M32, counter >> 32, block_len, flags]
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
            m = [m[p] for p in PERMUTATION]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


class _Output:
    def __init__(self, cv, block, block_len, counter, flags):
        self.cv, self.block, self.block_len, self.counter, self.flags = cv, block, block_len, counter, flags

    def chaining_value(self):
        return compress(self.cv, self.block, self.counter, self.block_len, self.flags)[:8]

    def root_bytes(self, length):
        out = bytearray()
        block_counter = 0
        while len(out) < length:
            words = compress(self.cv, self.block, block_counter, self.block_len, self.flags | ROOT)
            out += struct.pack("<16I", *words)
            block_counter += 1
        return bytes(out[:length])


def _chunk_output(data, chunk_counter):
    """The output of one chunk (at most 1024 bytes; an empty input is one empty chunk)."""
    cv = IV
    blocks = [data[i:i + BLOCK_LEN] for i in range(0, len(data), BLOCK_LEN)] or [b""]
    for i, block in enumerate(blocks):
        flags = CHUNK_START if i == 0 else 0
        padded = block.ljust(BLOCK_LEN, b"\0")
        if i == len(blocks) - 1:
            return _Output(cv, padded, len(block), chunk_counter, flags | CHUNK_END)
        cv = compress(cv, padded, chunk_counter, BLOCK_LEN, flags)[:8]


def _parent_output(left, right):
    return _Output(IV, struct.pack("<16I", *(list(left) + list(right))), BLOCK_LEN, 0, PARENT)


def blake3(data, length=32):
    """BLAKE3 of `data` in hash mode, `length` output bytes (extendable output read in order)."""
    data = bytes(data)
    chunks = [data[i:i + CHUNK_LEN] for i in range(0, len(data), CHUNK_LEN)] or [b""]
    stack = []
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chunk_output(chunk, counter).chaining_value()
        total = counter + 1
        while total & 1 == 0:
            cv = _parent_output(stack.pop(), cv).chaining_value()
            total >>= 1
        stack.append(cv)
    output = _chunk_output(chunks[-1], len(chunks) - 1)
    while stack:
        output = _parent_output(stack.pop(), output.chaining_value())
    return output.root_bytes(length)


def self_check():
    """Compares the hash mode with the shared BLAKE3 vectors, when the shared folder is present."""
    candidates = [d / "shared/vectors/blake3.json" for d in pathlib.Path(__file__).resolve().parents]
    path = next((c for c in candidates if c.exists()), None)
    if path is None:
        return
    doc = json.loads(path.read_text())
    for case in doc["cases"]:
        data = bytes(i % 251 for i in range(case["input_len"]))
        want = bytes.fromhex(case["hash"])
        if blake3(data, len(want)) != want:
            raise SystemExit(f"pure_blake3 disagrees with the shared vectors at input length {case['input_len']}")


if __name__ == "__main__":
    self_check()
    print("pure_blake3 agrees with the shared vectors")
