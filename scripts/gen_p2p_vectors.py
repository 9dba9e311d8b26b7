#!/usr/bin/env python3
"""Known answers of the peer-to-peer formats, computed from their definitions alone: the frame
header and checksum, the chain-id tag, and the address book's bucket hash and stored record.
Run it and copy the printed values into tarvel/p2p/*_test.cpp."""
import hashlib
import json
import struct

FNV_OFFSET, FNV_PRIME = 0x811C9DC5, 16777619
MAINNET_MAGIC = 0xF4D2A9C1


def sha256d(data: bytes) -> bytes:
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def frame(magic: int, command: str, payload: bytes) -> bytes:
    name = command.encode()[:12].ljust(12, b"\0")
    return struct.pack("<I", magic) + name + struct.pack("<I", len(payload)) + sha256d(payload)[:4] + payload


def chain_id_tag(chain_id: str) -> int:
    h = FNV_OFFSET
    for b in chain_id.encode():
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFF
    return h


def bucket_hash(*parts: str) -> int:
    h = FNV_OFFSET
    for part in parts:
        for b in part.strip().lower().encode():
            h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFF
        h = (h * FNV_PRIME) & 0xFFFFFFFF
    return h


def main() -> None:
    print("empty checksum", sha256d(b"")[:4].hex())
    inv_payload = bytes([1]) + struct.pack("<I", 2) + bytes([0x11]) * 32
    print("inv frame", frame(MAINNET_MAGIC, "inv", inv_payload).hex())
    print("long command frame", frame(MAINNET_MAGIC, "blockmuroknative", b"\x00").hex())
    for chain_id in ["a", "", "tarvel-v3-pq-clean-mainnet"]:
        print(f"chain_id_tag({chain_id!r}) = {chain_id_tag(chain_id):#010x}")

    address, source = "10.1.2.3:28444", "v4:10.1.0.0/16"
    new_bucket = bucket_hash(address, source, "new") & 0x3FF
    tried_bucket = bucket_hash(address, "tried") & 0xFF
    print("bucket_hash(' A ', 'B') =", hex(bucket_hash(" A ", "B")))
    now = 1_700_000_000
    record = {"address": address, "source": source, "last_seen": now, "last_success": 0, "last_try": now,
              "fail_count": 1, "attempts": 1, "ban_score": 5}
    if new_bucket:
        record["new_bucket"] = new_bucket
    if tried_bucket:
        record["tried_bucket"] = tried_bucket
    print("mark_failure record", json.dumps(record, separators=(",", ":")))
    v6 = "[2001:db8::1]:28444"
    print("v6 buckets", bucket_hash(v6, "v6:2001:db8::/32", "new") & 0x3FF, bucket_hash(v6, "tried") & 0xFF)


if __name__ == "__main__":
    main()
