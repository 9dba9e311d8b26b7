#!/usr/bin/env python3
"""Prints known answers for the transparent input rules, computed by this independent Python
rendering: the domain hash of tarvel/state/crypto/hash32_domain.h and the version-0 witness
signature digest for sign-all (tarvel/state/script/sighash.h), over a two-input, two-output
transaction."""
import hashlib
import struct


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def hash32_domain(tag, parts):
    data = b"tarvel:hash32:" + tag
    for part in parts:
        data += b"\x00" + part
    return sha256(data + b"\x00")


def parse_legacy_tx(raw):
    """Inputs as (outpoint bytes, sequence), outputs as serialized bytes; no witness form."""
    pos = 4
    version = struct.unpack_from("<i", raw, 0)[0]

    def varint():
        nonlocal pos
        first = raw[pos]
        pos += 1
        if first < 0xFD:
            return first
        size = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
        value = int.from_bytes(raw[pos:pos + size], "little")
        pos += size
        return value

    inputs = []
    for _ in range(varint()):
        outpoint = raw[pos:pos + 36]
        pos += 36
        script_length = varint()
        pos += script_length
        sequence = struct.unpack_from("<I", raw, pos)[0]
        pos += 4
        inputs.append((outpoint, sequence))
    outputs = []
    for _ in range(varint()):
        start = pos
        pos += 8
        script_length = varint()
        pos += script_length
        outputs.append(raw[start:pos])
    lock_time = struct.unpack_from("<I", raw, pos)[0]
    assert pos + 4 == len(raw)
    return version, inputs, outputs, lock_time


def sighash_all(raw, index, script_code, value):
    version, inputs, outputs, lock_time = parse_legacy_tx(raw)
    hash_prevouts = sha256d(b"".join(o for o, _ in inputs))
    hash_sequence = sha256d(b"".join(struct.pack("<I", s) for _, s in inputs))
    hash_outputs = sha256d(b"".join(outputs))
    outpoint, sequence = inputs[index]
    preimage = (struct.pack("<i", version) + hash_prevouts + hash_sequence + outpoint +
                compact_size(len(script_code)) + script_code + struct.pack("<q", value) +
                struct.pack("<I", sequence) + hash_outputs + struct.pack("<I", lock_time) + struct.pack("<I", 1))
    return sha256d(preimage)


def p2pkh_code(key_hash):
    return bytes.fromhex("76a914") + key_hash + bytes.fromhex("88ac")


# Two inputs (the first with sequence 0xffffffee), two pay-to-key-hash outputs, lock time 17.
EXAMPLE_TX = bytes.fromhex(
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffff"
    "ef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206"
    "000000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42db"
    "ee7e4dbe6a21b2d50ce2f0167faee04388ac11000000")


def main():
    print("sighash input 1, key hash 1d0f..a1, value 600000000:",
          sighash_all(EXAMPLE_TX, 1, p2pkh_code(bytes.fromhex("1d0f172a0ecb48aee1be1f2687d2963ae33f71a1")),
                      600000000).hex())
    print("sighash input 0, key hash 00..13, value 1:",
          sighash_all(EXAMPLE_TX, 0, p2pkh_code(bytes(range(20))), 1).hex())
    print('hash32_domain("t"):', hash32_domain(b"t", []).hex())
    print('hash32_domain("tx", ["ab", ""]):', hash32_domain(b"tx", [b"ab", b""]).hex())
    print('hash32_domain("", [""]):', hash32_domain(b"", [b""]).hex())


if __name__ == "__main__":
    main()
