"""Plain-Python renderings of the library's framing rules, shared by the known-answer generators:
little-endian integers, length prefixes, raw polynomial images, the F_q* rejection sampler, the
deterministic test data stream (splitmix64) that the C++ tests regenerate, and small helpers for
arithmetic mod q. Written from the system's rules, independently of the C++ code."""
import struct

from blake3_reference import blake3

Q = 167772161
N = 256


def le32(v):
    return struct.pack("<I", v)


def le64(v):
    return struct.pack("<Q", v)


def lp(b):
    return le64(len(b)) + b


def varint(v):
    """Protobuf varint: 7 bits a byte, low bits first."""
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def image(polyvec, domains=None):
    """Raw image of a list of polynomials (each 256 coefficients), coefficient domain unless given."""
    domains = domains or [0] * len(polyvec)
    return b"".join(struct.pack("<256Q", *p) + bytes([d]) for p, d in zip(polyvec, domains))


def hash_to_nonzero_scalar_fq(label, parts):
    data = b"Murok-FiatShamir-FqStar-Rejection-v1" + lp(label) + le64(len(parts)) + b"".join(lp(p) for p in parts)
    stream = blake3(data, 8 * 16)
    bound = 109951162777 * (Q - 1) - 1
    for off in range(0, len(stream), 8):
        w = struct.unpack_from("<Q", stream, off)[0]
        if w <= bound:
            return w % (Q - 1) + 1
    raise RuntimeError("rejection stream exhausted")


class SplitMix64:
    """The test data stream: state += 0x9E3779B97F4A7C15, then the splitmix64 finaliser."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def polyvec(self, k):
        """k coefficient-domain polynomials, coefficients next() mod q."""
        return [[self.next() % Q for _ in range(N)] for _ in range(k)]

    def digest(self):
        return b"".join(le64(self.next()) for _ in range(4))


def scale(polyvec, x):
    return [[c * x % Q for c in p] for p in polyvec]


def add(a, b):
    return [[(x + y) % Q for x, y in zip(p, r)] for p, r in zip(a, b)]


def zero(k):
    return [[0] * N for _ in range(k)]


def linear_eval(entries, coefficients, k=5):
    acc = zero(k)
    for entry, c in zip(entries, coefficients):
        acc = add(acc, scale(entry, c % Q))
    return acc
