#!/usr/bin/env python3
"""Writes tarvel/relay/testdata/relay_vectors.json: known answers for the relay's digests and byte
layouts (node id, announcement digests and encodings, hello digests and layout, directory response,
WebSocket accept key), computed by this independent Python rendering with hashlib."""
import base64
import hashlib
import json
import pathlib
import struct

MAGIC = 0xF4D2A9C1
SCHEME = 0x0102


def sha256(b):
    return hashlib.sha256(b).digest()


public_key = bytes((i * 7 + 3) & 0xFF for i in range(1312))
node_id = sha256(b"tarvel-relay-nodeid-dilithium2-v1" + struct.pack("<H", SCHEME) + public_key)

# Self announcement: the URL is encoded trimmed.
url = " wss://gw.example:8443/ws "
url_t = url.strip().encode()
ann_time = 1700000000
ann_sig = bytes.fromhex("a1b2c3d4")
ann_hash = sha256(b"tarvel-gw-announce-dilithium2-v1" + struct.pack("<I", MAGIC) + struct.pack("<H", len(url_t)) +
                  url_t + struct.pack("<H", len(public_key)) + public_key + struct.pack("<Q", ann_time))
ann_encoded = (struct.pack("<H", len(url_t)) + url_t +
               struct.pack("<HHHQ", SCHEME, len(public_key), len(ann_sig), ann_time) + public_key + ann_sig)

# Map announcement: entries whose trimmed name or host is empty or longer than 255 are left out.
entries = [
    {"name": "a", "host": " h1 ", "flags": 1},
    {"name": "  ", "host": "x", "flags": 0},
    {"name": "b", "host": "h" * 256, "flags": 2},
    {"name": " c ", "host": "h3", "flags": 3},
]
map_time = 1700000100
map_sig = bytes.fromhex("0102")
counted = [(e["name"].strip().encode(), e["host"].strip().encode(), e["flags"]) for e in entries
           if e["name"].strip() and e["host"].strip() and len(e["name"].strip()) < 256 and len(e["host"].strip()) < 256]
body = b"".join(bytes([len(n)]) + n + bytes([len(h)]) + h + bytes([f]) for n, h, f in counted)
map_hash = sha256(b"tarvel-gw-map-announce-dilithium2-v1" + struct.pack("<I", MAGIC) + struct.pack("<H", len(counted)) +
                  body + struct.pack("<H", len(public_key)) + public_key + struct.pack("<Q", map_time))
map_encoded = (struct.pack("<H", len(counted)) + body +
               struct.pack("<HHHQ", SCHEME, len(public_key), len(map_sig), map_time) + public_key + map_sig)

# Hello: the head is signed, node id | time | nonce is the proof of work's input.
hello_time = 1700000200
nonce = bytes.fromhex("0011223344556677")
head = node_id + struct.pack("<IQ", MAGIC, hello_time) + nonce
hello_sig = bytes.fromhex("050505")
caps = bytes.fromhex("0100000001000000")
addr = b"x"
hello = (head + struct.pack("<HHH", SCHEME, len(public_key), len(hello_sig)) + public_key + hello_sig +
         struct.pack("<H", len(caps)) + caps + struct.pack("<H", len(addr)) + addr)

pow_digest = sha256(node_id + struct.pack("<Q", hello_time) + nonce)


def leading_zero_bits(digest):
    return 256 - int.from_bytes(digest, "big").bit_length()


# A nonce whose proof of work has at least 16 leading zero bits: a layout mistake would miss it.
pow_counter = 0
while leading_zero_bits(sha256(node_id + struct.pack("<QQ", hello_time, pow_counter))) < 16:
    pow_counter += 1
pow_nonce = struct.pack("<Q", pow_counter)
pow_nonce_bits = leading_zero_bits(sha256(node_id + struct.pack("<Q", hello_time) + pow_nonce))

# Directory response: one record with address and caps, one with neither, no announcements.
record_a = bytes([0xAA]) * 32
record_b = bytes([0xBB]) * 32
directory = (struct.pack("<I", 2) + record_a + struct.pack("<HH", 3, 4) + b"addr" + struct.pack("<H", 2) + b"\x01\x02" +
             record_b + struct.pack("<HHH", 0, 0, 0))

rfc_key = "dGhlIHNhbXBsZSBub25jZQ=="
accept = base64.b64encode(hashlib.sha1((rfc_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()

out = {
    "magic": MAGIC,
    "public_key": public_key.hex(),
    "node_id": node_id.hex(),
    "announce": {"url": url, "unix_sec": ann_time, "signature": ann_sig.hex(), "hash": ann_hash.hex(),
                 "encoded": ann_encoded.hex()},
    "map": {"entries": entries, "unix_sec": map_time, "signature": map_sig.hex(), "hash": map_hash.hex(),
            "encoded": map_encoded.hex()},
    "hello": {"unix_time": hello_time, "nonce": nonce.hex(), "signature": hello_sig.hex(), "caps": caps.hex(),
              "addr": addr.decode(), "signing_digest": sha256(head).hex(),
              "pow_digest": pow_digest.hex(), "pow_nonce": pow_nonce.hex(), "pow_nonce_bits": pow_nonce_bits,
              "serialized": hello.hex()},
    "directory": {"records": [{"node_id": record_a.hex(), "addr": "addr", "caps": "0102"},
                              {"node_id": record_b.hex(), "addr": "", "caps": ""}],
                  "encoded": directory.hex()},
    "websocket_accept": {"key": rfc_key, "accept": accept},
}
path = pathlib.Path(__file__).resolve().parent.parent / "tarvel/relay/testdata/relay_vectors.json"
path.write_text(json.dumps(out, indent=1) + "\n")
print("wrote", path)
