#!/usr/bin/env python3
"""Writes qr_svg_digests.txt: the SHA-256 of the companion's QR SVG text for a few payloads.

A second, independent drawing of version 6-L symbols with mask 000: GF(256) through log and
antilog tables, the bit stream as a list of bits, placement by the standard's zigzag. The C++
generator must agree byte for byte. Run from this folder: python3 gen_qr_vectors.py
"""
import hashlib

EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]


def rs_remainder(data, n):
    gen = [1]
    for i in range(n):  # multiply by (x - 2^i)
        nxt = [0] * (len(gen) + 1)
        for j, c in enumerate(gen):
            nxt[j] ^= c
            nxt[j + 1] ^= mul(c, EXP[i])
        gen = nxt
    msg = list(data) + [0] * n  # polynomial long division
    for i in range(len(data)):
        coef = msg[i]
        if coef:
            for j in range(1, n + 1):
                msg[i + j] ^= mul(gen[j], coef)
    return msg[len(data):]


def svg(payload: bytes) -> str:
    payload = payload.strip(b" \t\n\r\v\f")
    assert 0 < len(payload) <= 134
    bits = [0, 1, 0, 0] + [(len(payload) >> (7 - i)) & 1 for i in range(8)]
    for b in payload:
        bits += [(b >> (7 - i)) & 1 for i in range(8)]
    bits += [0] * min(4, 1088 - len(bits))
    bits += [0] * (-len(bits) % 8)
    data = [int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8)]
    pads = [236, 17]
    while len(data) < 136:
        data.append(pads[(len(data) - len(bits) // 8) % 2])
    b1, b2 = data[:68], data[68:]
    e1, e2 = rs_remainder(b1, 18), rs_remainder(b2, 18)
    words = [w for pair in zip(b1, b2) for w in pair] + [w for pair in zip(e1, e2) for w in pair]
    stream = [(w >> (7 - i)) & 1 for w in words for i in range(8)]

    n = 41
    mod = [[False] * n for _ in range(n)]
    fn = [[False] * n for _ in range(n)]

    def put(r, c, v):
        mod[r][c] = v
        fn[r][c] = True

    for (r0, c0) in [(0, 0), (0, 34), (34, 0)]:
        for dr in range(-1, 8):
            for dc in range(-1, 8):
                r, c = r0 + dr, c0 + dc
                if 0 <= r < n and 0 <= c < n:
                    core = 0 <= dr <= 6 and 0 <= dc <= 6
                    v = core and (max(abs(dr - 3), abs(dc - 3)) != 2)
                    put(r, c, v)
    for i in range(8, 33):
        put(6, i, i % 2 == 0)
        put(i, 6, i % 2 == 0)
    for dr in range(-2, 3):
        for dc in range(-2, 3):
            put(34 + dr, 34 + dc, max(abs(dr), abs(dc)) != 1)
    fmt = 0x77C4
    for i in range(15):
        v = (fmt >> i) & 1 == 1
        if i < 6:
            put(i, 8, v)
        elif i == 6:
            put(7, 8, v)
        elif i == 7:
            put(8, 8, v)
        elif i == 8:
            put(8, 7, v)
        else:
            put(8, 14 - i, v)
        if i < 8:
            put(8, 40 - i, v)
        else:
            put(26 + i, 8, v)
    put(33, 8, True)

    k = 0
    cols = [c for c in range(40, 6, -2)] + [5, 3, 1]
    for idx, right in enumerate(cols):
        rows = range(40, -1, -1) if idx % 2 == 0 else range(0, 41)
        for r in rows:
            for c in (right, right - 1):
                if fn[r][c]:
                    continue
                bit = stream[k] if k < len(stream) else 0
                k += 1
                mod[r][c] = bool(bit) ^ ((r + c) % 2 == 0)
    assert k == len(stream) + 7

    out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 294 294" width="246" height="246" '
           'role="img" aria-label="Tarvel local 2FA QR"><rect width="100%" height="100%" fill="#fff"/>']
    for r in range(n):
        for c in range(n):
            if mod[r][c]:
                out.append(f'<rect x="{24 + 6 * c}" y="{24 + 6 * r}" width="6" height="6" fill="#000"/>')
    out.append("<desc>TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1</desc></svg>")
    return "".join(out)


PAYLOADS = [
    b"a",
    b"  tarvel:rAddr?amount=1.5&label=My+shop \n",
    b"otpauth://totp/Tarvel:user@x.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Tarvel&algorithm=SHA1&digits=6&period=30",
    b"z" * 133,
    bytes(range(33, 127)) + b"0123456789abcdefghijklmnopqrstuvwxyzABCD",  # 134 bytes
    "錢包 🙂".encode(),
]

if __name__ == "__main__":
    with open("qr_svg_digests.txt", "w") as f:
        f.write("# payload as hex, then the SHA-256 of its SVG text; written by gen_qr_vectors.py\n")
        for p in PAYLOADS:
            f.write(f"{p.hex()} {hashlib.sha256(svg(p).encode()).hexdigest()}\n")
    # The worked example of ISO/IEC 18004 ("01234567", 1-M): 16 data codewords, 10 EC codewords.
    example = [0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11]
    print(" ".join(f"{b:02x}" for b in rs_remainder(example, 10)))
