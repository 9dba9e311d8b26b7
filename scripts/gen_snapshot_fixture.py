#!/usr/bin/env python3
"""Writes the snapshot fixture of the snapshot file and command tests and prints its known answers.

The fixture is a checkpoint at height 4100 (anchor 4096, so five block index entries) with two
UTXO records. Everything is built here from the file layout alone, independently of the program:

  "SNAP1" | height i64 LE | best hash 32 | utxo set hash 32
  | n | n x (hash 32 | len | record) | m | m x (len | key | len | value)

with CompactSize counts and lengths, and the UTXO set hash = SHA-256 over key||value of every
record in ascending key order.

Run from the repository root: python3 scripts/gen_snapshot_fixture.py
"""
import gzip
import hashlib
import struct

from gen_script_vectors import compact_size

HEIGHT = 4100
ANCHOR = HEIGHT - HEIGHT % 2048


def block_hash(height):
    return bytes([height & 0xFF]) * 32


def bi_record(height):
    # prev hash | height i64 LE | bits u32 LE | time u32 LE | cumulative work (u256 big-endian)
    return (block_hash(height - 1) + struct.pack("<qII", height, 0x1D00FFFF, 1700000000 + height)
            + (height + 1).to_bytes(32, "big"))


def utxo_records():
    return sorted([
        (b"b2:utxo:" + b"\x02" * 32 + struct.pack("<I", 1), b"\x00\x00\x00tarvel"),
        (b"b2:utxo:" + b"\x01" * 32 + struct.pack("<I", 0), bytes(range(10))),
    ])


def main():
    records = utxo_records()
    utxo_hash = hashlib.sha256(b"".join(k + v for k, v in records)).digest()
    body = b"SNAP1" + struct.pack("<q", HEIGHT) + block_hash(HEIGHT) + utxo_hash
    entries = list(range(HEIGHT, ANCHOR - 1, -1))
    body += compact_size(len(entries))
    for h in entries:
        rec = bi_record(h)
        body += block_hash(h) + compact_size(len(rec)) + rec
    body += compact_size(len(records))
    for k, v in records:
        body += compact_size(len(k)) + k + compact_size(len(v)) + v
    with open("tarvel/node/testdata/snapshot_4100.bin", "wb") as f:
        f.write(body)
    with open("tarvel/cli/testdata/snapshot_4100.bin.gz", "wb") as f:
        f.write(gzip.compress(body, mtime=0))
    print("height", HEIGHT)
    print("best hash", block_hash(HEIGHT).hex())
    print("utxo set hash", utxo_hash.hex())
    print("empty utxo set hash", hashlib.sha256(b"").hexdigest())


if __name__ == "__main__":
    main()
