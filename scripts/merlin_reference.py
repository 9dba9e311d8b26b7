#!/usr/bin/env python3
"""Plain, slow Keccak-f[1600], STROBE-128 (the subset Merlin uses) and Merlin transcripts, written
from the published algorithms, for the generator scripts that compute known answers independently
of the library's own code.

Run directly, it checks itself: SHA3-256 against hashlib, and Merlin against the published check
(transcript "test protocol", "some label" = "some data", 32 challenge bytes under "challenge")."""
import hashlib
import struct
import sys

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


def _self_check():
    for msg in (b"", b"abc", bytes(range(200)) * 3):
        if sha3_256(msg) != hashlib.sha3_256(msg).digest():
            sys.exit(f"keccak mismatch at length {len(msg)}")
    t = Merlin(b"test protocol")
    t.append(b"some label", b"some data")
    if t.challenge(b"challenge", 32).hex() != "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615":
        sys.exit("merlin mismatch")
    print("keccak and merlin agree")


if __name__ == "__main__":
    _self_check()
