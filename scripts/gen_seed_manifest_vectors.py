#!/usr/bin/env python3
"""Known answers for the signed seed manifest's canonical payload and digest.

An implementation apart from the C++ one: the JSON is assembled by hand from the field rules
(key order, omitted fields, sorted seeds, escaping), and the digest is hashlib's SHA-256 over the
label, the little-endian length and the payload. Run it and copy its output into
tarvel/p2p/testdata/seed_manifest_vectors.txt.
"""
import hashlib
import struct

LABEL = b"tarvel-seed-manifest-dilithium2-v1"
NAMED = {0x22: '\\"', 0x5C: '\\\\', 0x0A: '\\n', 0x0D: '\\r', 0x09: '\\t', 0x08: '\\b', 0x0C: '\\f'}


def escape(raw: bytes) -> bytes:
    out = '"'
    text = raw.decode("utf-8", errors="surrogateescape")
    for ch in text:
        cp = ord(ch)
        if 0xDC80 <= cp <= 0xDCFF:  # a byte that is not UTF-8
            out += "\\ufffd"
        elif cp in NAMED:
            out += NAMED[cp]
        elif cp < 0x20 or ch in "<>&" or cp in (0x2028, 0x2029):
            out += "\\u%04x" % cp
        else:
            out += ch
    return (out + '"').encode("utf-8")


def payload(network, version, sequence, generated_at, expires_at, seeds):
    parts = [b'"network":' + escape(network), b'"version":' + str(version).encode()]
    if sequence:
        parts.append(b'"sequence":' + str(sequence).encode())
    parts.append(b'"generated_at":' + escape(generated_at))
    if expires_at:
        parts.append(b'"expires_at":' + escape(expires_at))
    parts.append(b'"seeds":[' + b",".join(escape(s) for s in sorted(seeds)) + b"]")
    parts.append(b'"signature_scheme":"dilithium2"')
    return b"{" + b",".join(parts) + b"}"


def digest(body: bytes) -> str:
    return hashlib.sha256(LABEL + struct.pack("<Q", len(body)) + body).hexdigest()


CASES = [
    # name, network, version, sequence, generated_at, expires_at, seeds
    ("plain", b"mainnet", 1, 0, b"2026-01-02T03:04:05Z", b"", [b"203.0.113.7:28444"]),
    ("full", b"mainnet ", 3, 42, b"2026-01-02T03:04:05Z", b"2026-02-01T00:00:00Z",
     [b"seed-b.example:28444", b"[2001:db8::1]:28444", b" 198.51.100.2:28444", b"seed-b.example:28444"]),
    ("escapes", b"main<net>&\xe2\x80\xa8", -5, 18446744073709551615, b"t\n\"\\\x01\xff", b"", [b"a\tb", b"\xe2\x80\xa9z"]),
    ("no_seeds", b"mainnet", 1, 0, b"", b"", []),
]

for name, network, version, sequence, generated_at, expires_at, seeds in CASES:
    body = payload(network, version, sequence, generated_at, expires_at, seeds)
    print(name, body.hex(), digest(body))
