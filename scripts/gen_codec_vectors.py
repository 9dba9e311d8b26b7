#!/usr/bin/env python3
"""Writes murokcore/testdata/codec_vectors.json: known answers for the library's codec, computed by
this independent Python rendering of the layouts (and the pure-Python BLAKE3 beside it): the
production binding payload, the placeholder polynomial, vector, commitment and ring writers, and
the development-mirror output note, and the action commitment of a transfer request."""
import hashlib
import json
import pathlib
import struct

from blake3_reference import blake3

Q = 167772161
UNIFORM_BOUND = 0xFFFFFFFFFD999709


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def field_varint(n, v):
    return varint(n << 3) + varint(v)


def field_bytes(n, b):
    return varint(n << 3 | 2) + varint(len(b)) + b


def uniform_mod_q(label, parts):
    data = b"Murok-Lattice-BLAKE3-XOF-UniformModQ-Rejection-v1"
    data += struct.pack("<Q", len(label)) + label + struct.pack("<Q", len(parts))
    for p in parts:
        data += struct.pack("<Q", len(p)) + p
    stream = blake3(data, 8 * 64)
    for off in range(0, len(stream), 8):
        w = struct.unpack_from("<Q", stream, off)[0]
        if w <= UNIFORM_BOUND:
            return w % Q
    raise RuntimeError("no word accepted")


def q28(coeffs, flag):
    stream = 0
    for i, c in enumerate(coeffs):
        stream |= c << (28 * i)
    return bytes([flag, 0, 0, 0]) + stream.to_bytes(896, "little")


def placeholder_poly(x, domain):
    r = blake3(b"Murok pseudo public polynomial from digest v1" + x, 64)
    coeffs = [uniform_mod_q(b"proto-wire.encoded-poly-from-digest.coeff.v2",
                            [x, struct.pack("<I", domain), struct.pack("<I", i), r[8 * i:8 * i + 8]])
              for i in range(8)] + [0] * 248
    return field_varint(1, domain) + field_bytes(3, q28(coeffs, 1 if domain == 2 else 0)), coeffs[:8]


def placeholder_vector(x):
    return field_bytes(1, placeholder_poly(x + b":0", 1)[0]) + field_bytes(1, placeholder_poly(x + b":1", 1)[0])


def placeholder_commitment(x):
    return field_bytes(1, placeholder_vector(x))


def placeholder_ring(seed, substitute_index=None, member=None):
    out = b""
    for i in range(64):
        if substitute_index == i and member is not None:
            out += field_bytes(1, member)
        else:
            out += field_bytes(1, placeholder_commitment(seed + struct.pack("<Q", i)))
    return out


def digest32(label, parts):
    data = b"Murok-NativeLattice-CompactProofV1-2026-04-30"
    data += struct.pack("<Q", 5) + b"label" + struct.pack("<Q", len(label)) + label
    for i, p in enumerate(parts):
        data += struct.pack("<QQQ", 8, i, len(p)) + p
    return blake3(data)


def dev_mirror_note(asset, commitment, context):
    digest = digest32(b"dev-mirror-output-note-payload", [asset, commitment, context])
    return (field_bytes(1, field_bytes(1, asset)) + field_bytes(2, commitment) + field_varint(6, 100)
            + field_bytes(8, digest) + field_bytes(9, context))


def action_commitment(action_id, request):
    label = b"Murok-FFI-NativeTransfer-ActionCommitment32-v1"
    return blake3(label + struct.pack("<Q", len(action_id)) + action_id + struct.pack("<Q", len(request)) + request)


def main():
    crs_config = (field_varint(1, 1) + field_varint(2, 1) + field_varint(3, 19) + field_bytes(4, bytes(range(32)))
                  + field_bytes(6, field_bytes(1, bytes(range(32, 64)))))
    payload = (b"murok.pqprod.binding.v1" + blake3(crs_config)
               + blake3(b"murok.original-pqprod.native-lattice.zk-backend.v1")
               + blake3(b"murok.original-pqprod.policy.first-party-only.v1"))
    assert len(payload) == 119

    x = b"placeholder-digest"
    poly1, coeffs1 = placeholder_poly(x, 1)
    poly2, coeffs2 = placeholder_poly(x, 2)
    member = b"\x0a\x00"
    asset = bytes([0xA5] * 32)
    context = bytes(range(100, 132))
    commitment = placeholder_commitment(b"note")
    vectors = {
        "binding": {"crs_config": crs_config.hex(), "payload": payload.hex()},
        "placeholder": {
            "input": x.hex(),
            "poly_domain1": poly1.hex(), "coeffs_domain1": coeffs1,
            "poly_domain2": poly2.hex(), "coeffs_domain2": coeffs2,
            "vector_sha256": hashlib.sha256(placeholder_vector(x)).hexdigest(),
            "commitment_sha256": hashlib.sha256(placeholder_commitment(x)).hexdigest(),
            "ring_seed": x.hex(),
            "ring_sha256": hashlib.sha256(placeholder_ring(x)).hexdigest(),
            "ring_member": member.hex(),
            "ring_substituted_at_5_sha256": hashlib.sha256(placeholder_ring(x, 5, member)).hexdigest(),
        },
        "dev_mirror_note": {
            "asset_id": asset.hex(),
            "commitment_input": "note",
            "context": context.hex(),
            "note_sha256": hashlib.sha256(dev_mirror_note(asset, commitment, context)).hexdigest(),
            "digest": digest32(b"dev-mirror-output-note-payload", [asset, commitment, context]).hex(),
        },
        "action_commitment": {
            "action_id": b"action-31-bytes-long-identifier".hex(),
            "request": b"\x08\x01\x10\x07".hex(),
            "commitment": action_commitment(b"action-31-bytes-long-identifier", b"\x08\x01\x10\x07").hex(),
        },
    }
    out = pathlib.Path(__file__).resolve().parent.parent / "murokcore" / "testdata" / "codec_vectors.json"
    out.write_text(json.dumps(vectors, indent=1) + "\n")


if __name__ == "__main__":
    main()
