#!/usr/bin/env python3
"""Known answers for the consensus set-up of the proof library and the coinbase mint, computed
independently of the C++ code: the InitConfig and CrsConfig messages, the 176-byte verifier context
for a public-input hash of 32 bytes 0x11, the native asset id and the mint action commitment.
Run it and compare with the hex in tarvel/state/murokconsensus/*_test.cpp."""
import hashlib
import struct


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field_varint(n, v):
    return varint(n << 3) + varint(v)


def field_bytes(n, b):
    return varint(n << 3 | 2) + varint(len(b)) + b


def sha(text):
    return hashlib.sha256(text.encode()).digest()


init_config = field_varint(1, 1) + field_varint(2, 1) + field_varint(3, 19) + field_bytes(4, b"pqprod") + field_varint(7, 33554432)
crs_id = sha("Tarvel Murok v19-only default CRS binding v1")
crs_config = (field_varint(1, 1) + field_varint(2, 1) + field_varint(3, 19)
              + field_bytes(4, sha("Tarvel Murok v19-only default CRS seed A v1"))
              + field_bytes(5, sha("Tarvel Murok v19-only default CRS seed H v1"))
              + field_bytes(6, field_bytes(1, crs_id)))
context = (b"tarvel:murok:native-transfer:v19-pure:cr5o\0TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1\0"
           b"TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1\0" + b"\x11" * 32)
asset = sha("TARVEL_NATIVE_ASSET_V1")
mint_amount = 5000001500
action = hashlib.sha256(b"TARVEL_MUROK_COINBASE_MINT_V3" + struct.pack("<Q", mint_amount) + asset).digest()

print("init_config", len(init_config), init_config.hex())
print("crs_config", len(crs_config), crs_config.hex())
print("crs_id", crs_id.hex())
print("verifier_context", len(context), context.hex())
print("native_asset_id", asset.hex())
print("mint_action_commitment(%d)" % mint_amount, action.hex())
