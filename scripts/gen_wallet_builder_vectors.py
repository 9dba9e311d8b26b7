#!/usr/bin/env python3
"""Known answers for the ring wallet's send builder and coinbase mint, computed apart from the C++ code.

Writes tarvel/wallet/testdata/builder_vectors.json: the library configuration messages the wallet
sends (InitConfig, CrsConfig), the prover options, the fixed ids (native asset, CRS, wallet transfer
action), the fee block of a zero fee, the public transcript alignment data of a fixed one-input draft,
and the coinbase mint extra, note context and note payload of fixed inputs. SHA-256 from hashlib;
the protobuf framing from murok_reference.py.

    python3 scripts/gen_wallet_builder_vectors.py
"""

import hashlib
import json
import os

from murok_reference import field_bytes as bfield, field_varint as vfield, le64

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tarvel", "wallet", "testdata", "builder_vectors.json")


def sha(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def fixed32(value):
    assert len(value) == 32
    return bfield(1, value)


NATIVE_ASSET = sha(b"TARVEL_NATIVE_ASSET_V1")
CRS_ID = sha(b"Tarvel Murok v19-only default CRS binding v1")
SEED_A = sha(b"Tarvel Murok v19-only default CRS seed A v1")
SEED_H = sha(b"Tarvel Murok v19-only default CRS seed H v1")
ACTION_ID = sha(b"Tarvel Murok v3 wallet transfer action v1")
Q_MINUS_ONE = 167772160


def small_poly(seed):
    coeffs = b""
    for i in range(256):
        r = sha(b"Tarvel Murok v3 small poly seed v2", seed, le64(i))[0] % 3
        coeffs += [0, 1, Q_MINUS_ONE][r].to_bytes(4, "little")
    return vfield(1, 1) + bfield(2, coeffs)


def polyvec2(seed):
    return b"".join(bfield(1, small_poly(seed + bytes([b]))) for b in (0, 1))


def commitment_from_seed(*parts):
    return bfield(1, polyvec2(sha(b"Tarvel Murok v3 commitment seed", *parts)))


def fee_block(fee, commitment):
    return vfield(1, fee) + bfield(2, commitment) + vfield(4, 1)


def alignment_data(gidx, raw_commitment, real_index, members, outputs, fee):
    pre = b"tarvel:murok:native-transfer:v19-pure:cr5o" + b"\x00" + NATIVE_ASSET + CRS_ID + ACTION_ID
    pre += le64(19) + le64(64) + le64(1) + le64(outputs) + le64(fee)
    pre += le64(gidx) + raw_commitment + le64(real_index) + le64(len(members))
    pre += b"".join(le64(m) for m in members)
    digest = hashlib.sha256(hashlib.sha256(pre).digest()).digest()
    return (bfield(1, b"buildfix14cr5o-native-proof-transcript-alignment-v1")
            + bfield(2, b"TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1")
            + bfield(3, b"TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1")
            + bfield(4, b"tarvel:murok:native-transfer:v19-pure:cr5o")
            + bfield(5, CRS_ID) + bfield(6, digest) + vfield(7, 19) + vfield(8, 64))


def pattern(n, start):
    return bytes((start + i) % 251 for i in range(n))


def main():
    init_config = vfield(1, 1) + vfield(2, 1) + vfield(3, 19) + bfield(4, b"pqprod") + vfield(7, 33554432)
    crs_config = (vfield(1, 1) + vfield(2, 1) + vfield(3, 19) + bfield(4, SEED_A) + bfield(5, SEED_H)
                  + bfield(6, fixed32(CRS_ID)))
    prover_options = vfield(1, 1) + vfield(2, 64) + vfield(3, 64) + vfield(7, 1)
    zero_fee = fee_block(0, commitment_from_seed(b"Tarvel Murok v3 fee commitment", NATIVE_ASSET, le64(0)))

    # The alignment draft: input gidx 7 with a patterned 1819-byte commitment, real index 5 of members
    # 1000..1063 (member 5 replaced by 7), two outputs, fee 1234.
    members = [1000 + i for i in range(64)]
    members[5] = 7
    raw = pattern(1819, 3)
    alignment = alignment_data(7, raw, 5, members, 2, 1234)

    # Coinbase mint pieces of fixed inputs: amount 5e9, a patterned 1816-byte commitment, memo of 40 bytes.
    amount = 5_000_000_000
    tag = b"TARVEL_MUROK_COINBASE_MINT_V3"
    mint_extra = bfield(1, tag) + vfield(2, amount) + bfield(3, fixed32(NATIVE_ASSET))
    mint_id = sha(tag, le64(amount), NATIVE_ASSET)
    commitment = pattern(1816, 9)
    context = sha(b"Tarvel-Murok-Coinbase-NoteEncryptionContext-v1", (1).to_bytes(4, "little"), le64(0), le64(0),
                  NATIVE_ASSET, le64(32), mint_id, le64(len(commitment)), commitment, le64(len(mint_extra)),
                  mint_extra)
    memo = pattern(40, 77)
    payload = (b"MurokNotePayloadV1" + NATIVE_ASSET + le64(amount) + le64(len(commitment)) + commitment
               + le64(len(memo)) + memo)
    mint_zero_fee = fee_block(0, commitment_from_seed(b"Tarvel Murok v3 coinbase zero fee"))

    vectors = {
        "init_config": init_config.hex(),
        "crs_config": crs_config.hex(),
        "prover_options": prover_options.hex(),
        "native_asset_id": NATIVE_ASSET.hex(),
        "crs_id": CRS_ID.hex(),
        "action_id": ACTION_ID.hex(),
        "zero_fee_block_length": len(zero_fee),
        "zero_fee_block_sha256": sha(zero_fee).hex(),
        "alignment_data": alignment.hex(),
        "mint_extra": mint_extra.hex(),
        "mint_id": mint_id.hex(),
        "mint_context": context.hex(),
        "mint_payload_sha256": sha(payload).hex(),
        "mint_payload_length": len(payload),
        "mint_zero_fee_block_sha256": sha(mint_zero_fee).hex(),
    }
    assert len(init_config) == 19 and len(crs_config) == 110 and len(prover_options) == 8
    assert len(alignment) == 272
    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
