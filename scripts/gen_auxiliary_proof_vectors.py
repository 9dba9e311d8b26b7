#!/usr/bin/env python3
"""Writes murokcore/research/testdata/auxiliary_proofs.json: known answers for the partitioned challenges,
the packed-limb commitment, the range-carry scaffold, the lookup and trace surfaces and the lattice
FRI carrier, computed by this independent Python rendering of their framing and arithmetic
(BLAKE3 from blake3_reference.py, checked against the shared vectors).

The inputs are small closed formulas that the C++ tests compute the same way."""
import json
import pathlib
import struct

from blake3_reference import blake3

Q = 167772161
N = 256
BETA_MAX = Q - 65536


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def lp(b): return u64(len(b)) + b


def image(coeffs, domain=0):
    return b"".join(u64(c) for c in coeffs) + bytes([domain])


def words(data, count):
    stream = blake3(data, 8 * count)
    return [struct.unpack_from("<Q", stream, 8 * i)[0] for i in range(count)]


def inv(x):
    return pow(x, Q - 2, Q)


def schoolbook(a, b):
    acc = [0] * (2 * N)
    for i, ai in enumerate(a):
        if ai:
            for j, bj in enumerate(b):
                acc[i + j] += ai * bj
    return [(acc[k] - acc[k + N]) % Q for k in range(N)]


def nonzero(coeffs):
    return [[i, c] for i, c in enumerate(coeffs) if c]


# ---- partitioned challenges -----------------------------------------------------------------

def partition_challenge(seed, partitions, weight, context):
    data = (b"Murok-V19-PartitionAndSample-Challenge-v1" + u32(1) + u64(partitions) + u64(weight)
            + lp(context) + seed)
    size = N // partitions
    stream = blake3(data, 1 << 16)
    pos = 0
    coeffs = [0] * N
    for p in range(partitions):
        taken = set()
        while len(taken) < weight:
            draw = stream[pos:pos + 8]
            pos += 8
            offset = struct.unpack_from("<H", draw)[0] % size
            if offset in taken:
                continue
            taken.add(offset)
            coeffs[p * size + offset] = Q - 1 if draw[2] & 1 else 1
    return coeffs


def partition_digest(coeffs, partitions, weight, context):
    return blake3(b"Murok-V19-PartitionedChallengeDigest-v1" + u32(1) + u64(partitions) + u64(weight)
                  + lp(context) + image(coeffs))


def partition_cases():
    seed = bytes(range(32))
    context = b"partition-ctx"
    out = []
    for partitions, weight in [(4, 3), (1, 256), (256, 1), (8, 32), (64, 4)]:
        coeffs = partition_challenge(seed, partitions, weight, context)
        out.append({"partitions": partitions, "weight": weight, "nonzero": nonzero(coeffs),
                    "digest": partition_digest(coeffs, partitions, weight, context).hex()})
    return {"seed": seed.hex(), "context": context.decode(), "cases": out}


# ---- packed-limb commitment -----------------------------------------------------------------
# Inputs (k = coefficient index): A[i][j][k] = ((6i + j + 1) * 1000003 + 7919 k) mod q,
# b[j][k] = (31337 j + 104729 k + 5) mod q, r[j][k] = ((j + k) mod 5) - 2, e[i][k] = ((3i + k) mod 3) - 1,
# e2[k] = (k mod 7) - 3, all mod q.

def bdlop_inputs():
    a = [[[((6 * i + j + 1) * 1000003 + 7919 * k) % Q for k in range(N)] for j in range(6)] for i in range(5)]
    b = [[(31337 * j + 104729 * k + 5) % Q for k in range(N)] for j in range(6)]
    r = [[((j + k) % 5 - 2) % Q for k in range(N)] for j in range(6)]
    e = [[((3 * i + k) % 3 - 1) % Q for k in range(N)] for i in range(5)]
    e2 = [((k % 7) - 3) % Q for k in range(N)]
    return a, b, r, e, e2


def bdlop_digest(t0, t1, context):
    return blake3(b"Murok-BDLOP-PackedLimbCommitment-v19" + u64(5) + u64(6) + u16(4) + lp(context)
                  + b"".join(image(p) for p in t0) + image(t1))


def bdlop_case():
    a, b, r, e, e2 = bdlop_inputs()
    amount = 1 + 2 * 2**16 + 3 * 2**32 + 4 * 2**48
    context = b"bdlop-ctx"
    t0 = []
    for i in range(5):
        row = list(e[i])
        for j in range(6):
            row = [(x + y) % Q for x, y in zip(row, schoolbook(a[i][j], r[j]))]
        t0.append(row)
    t1 = list(e2)
    for j in range(6):
        t1 = [(x + y) % Q for x, y in zip(t1, schoolbook(b[j], r[j]))]
    for k, limb in enumerate([amount & 0xFFFF, (amount >> 16) & 0xFFFF, (amount >> 32) & 0xFFFF, amount >> 48]):
        t1[k] = (t1[k] + limb) % Q
    zero = [0] * N
    return {"amount": amount, "context": context.decode(), "t1": t1,
            "digest": bdlop_digest(t0, t1, context).hex(),
            "zero_empty_context_digest": bdlop_digest([zero] * 5, zero, b"").hex()}


# ---- range-carry scaffold -------------------------------------------------------------------

def three_limbs(v):
    return [v % 2**22, (v >> 22) % 2**22, v >> 44]


def carry_witness(inp, outs, fee):
    assert fee + sum(outs) == inp
    i, f, o = three_limbs(inp), three_limbs(fee), [three_limbs(x) for x in outs]
    if not o:
        return [0, 0, 0]
    s0 = f[0] + sum(x[0] for x in o)
    c0 = (s0 - i[0]) >> 22
    s1 = f[1] + c0 + sum(x[1] for x in o)
    c1 = (s1 - i[1]) >> 22
    assert f[2] + c1 + sum(x[2] for x in o) == i[2]
    return [c0, c1, 0]


def carry_digest(inp, outs, fee, carries, context):
    data = b"Murok-NativeLattice-RangeCarryScaffold-v1" + lp(context) + lp(b"input")
    data += b"".join(u64(x) for x in three_limbs(inp))
    for j, out in enumerate(outs):
        data += u64(j) + lp(b"output") + b"".join(u64(x) for x in three_limbs(out))
    data += lp(b"fee") + b"".join(u64(x) for x in three_limbs(fee)) + b"".join(u64(c) for c in carries)
    return blake3(data)


def carry_cases():
    context = b"carry-ctx"
    out = []
    for inp, outs, fee in [(100, [30, 60], 10), (2**22, [2**22 - 1], 1),
                           (2**64 - 1, [2**63, 2**62, 2**61 + 12345], 2**61 - 12346), (77, [], 77),
                           (2**45, [2**44 - 1, 2**44 - 1], 2)]:
        carries = carry_witness(inp, outs, fee)
        out.append({"input": inp, "outputs": outs, "fee": fee, "carries": carries,
                    "digest": carry_digest(inp, outs, fee, carries, context).hex()})
    return {"context": context.decode(), "cases": out}


# ---- lookup over 16-bit values --------------------------------------------------------------

def lookup_beta(values, context):
    data = b"Murok-V25-LogUp-Lookup16-Beta-v1" + u32(1) + u64(len(values)) + lp(context)
    data += b"".join(u16(v) for v in values)
    for w in words(data, 64):
        if 1 <= w % Q <= BETA_MAX:
            return w % Q
    raise RuntimeError("no beta")


def frequency_table(values):
    return [[v, values.count(v)] for v in sorted(set(values))]


def frequency_digest(table, context):
    data = b"Murok-V25-LogUp-Lookup16-FrequencyDigest-v1" + u32(1) + u64(len(table)) + lp(context)
    for k, (value, count) in enumerate(table):
        if k > 0 and value <= table[k - 1][0]:
            data += b"noncanonical-order"
        data += u16(value) + u32(count)
    return blake3(data)


def statement_digest(count, beta, lhs, rhs, freq, context):
    return blake3(b"Murok-V25-LogUp-Lookup16-StatementDigest-v1" + u32(1) + u32(count) + u64(beta) + u64(lhs)
                  + u64(rhs) + freq + lp(context))


def lookup_case(values, context):
    beta = lookup_beta(values, context)
    table = frequency_table(values)
    lhs = sum(inv(beta + v) for v in values) % Q
    rhs = sum(c * inv(beta + v) for v, c in table) % Q
    freq = frequency_digest(table, context)
    return {"values": values, "table": table, "beta": beta, "lhs": lhs, "rhs": rhs,
            "frequency_digest": freq.hex(),
            "statement_digest": statement_digest(len(values), beta, lhs, rhs, freq, context).hex()}


def lookup_cases():
    context = b"lookup-ctx"
    cases = [lookup_case([5, 5, 7], context), lookup_case([65535, 0, 65535, 1, 300, 0, 0], context)]
    return {"context": context.decode(), "cases": cases,
            "unsorted_table": [[7, 1], [5, 2]],
            "unsorted_frequency_digest": frequency_digest([[7, 1], [5, 2]], context).hex()}


# ---- trace shield, noise washing, automorphism ----------------------------------------------

def shield_case():
    trace, rows, params = b"trace-bytes", [b"r0", b"row-1", b""], b"params"
    statement, binding = b"statement", b"binding"
    trace_hash, params_hash = blake3(trace), blake3(params)
    trace_digest = blake3(b"Murok-V25-STARK-Shield-TraceDigest-v1" + u32(1) + trace_hash + params_hash
                          + u64(len(rows)) + b"".join(lp(r) for r in rows))
    statement_hash, binding_hash = blake3(statement), blake3(binding)
    receipt = blake3(b"Murok-V25-STARK-Shield-ReceiptDigest-v1" + u32(1) + statement_hash + trace_hash
                     + trace_digest + params_hash + u64(len(rows)) + binding_hash)
    return {"trace": trace.decode(), "rows": [r.decode() for r in rows], "parameters": params.decode(),
            "statement": statement.decode(), "binding": binding.decode(), "trace_hash": trace_hash.hex(),
            "parameters_hash": params_hash.hex(), "trace_digest": trace_digest.hex(),
            "statement_hash": statement_hash.hex(), "binding_hash": binding_hash.hex(),
            "receipt_digest": receipt.hex()}


def noise_case():
    plan, context = (1, 70000, 0xFFFFFFFF, 0x7F), b"noise-ctx"
    digest = blake3(b"Murok-V25-NoiseWashing-RiskDigest-v1" + u32(1) + u32(plan[0]) + u32(plan[1]) + u32(plan[2])
                    + bytes([plan[3]]) + lp(context))
    return {"plan": list(plan), "context": context.decode(), "digest": digest.hex()}


def galois(coeffs, k):
    out = [0] * N
    for j, c in enumerate(coeffs):
        t = j * k % 512
        if t < N:
            out[t] = (out[t] + c) % Q
        else:
            out[t - N] = (out[t - N] - c) % Q
    return out


def patterned_poly():
    """Coefficient k is (k * k * 40503 + 17) mod q."""
    return [(k * k * 40503 + 17) % Q for k in range(N)]


def galois_cases():
    p = patterned_poly()
    return [{"k": k, "coeffs": galois(p, k)} for k in (3, 511, 257)]


# ---- hidden lookup surface helpers ----------------------------------------------------------

def digest_v20(name, parts):
    return blake3(b"Murok-V20-LogUp-Hidden-MLWE-Surface" + u32(20200) + lp(name) + b"".join(lp(p) for p in parts))


def scoped_context(context, name, scope):
    return (b"Murok/V20/LogUpHiddenMLWE/" + lp(name) + u32(scope) + digest_v20(name, [context, u32(scope)])
            + lp(context))


def sample_small_poly(seed, label, index):
    ws = words(b"Murok-V20-LogUp-Hidden-MLWE-SmallPoly-v1" + seed + lp(label) + u32(index), N)
    return [(w % 5 - 2) % Q for w in ws]


def helper_chunk_digest(k, start, n, coeffs, total, context):
    return digest_v20(b"helper-polynomial-chunk-digest",
                      [u32(k), u32(start), u32(n), image(coeffs), u64(total), context])


def pattern(tag):
    """32 bytes: byte i is (tag + 7 i) mod 256."""
    return bytes((tag + 7 * i) % 256 for i in range(32))


def surface_digest_case():
    """A record whose digest fields are patterns; only its framing is pinned here."""
    context = b"surface-ctx"
    table = [[5, 2], [7, 1]]
    openings = [{"value": 5, "count": 2, "tags": [10, 11, 12, 13]}, {"value": 7, "count": 1, "tags": [20, 21, 22, 23]}]
    chunks = [{"index": 0, "start": 0, "entry_count": 2, "sum": 987654, "tags": [30, 31, 32, 33, 34]}]
    version, value_count, beta, lhs, rhs = 20200, 3, 4242, 111, 111
    data = (b"Murok-V20-LogUp-Hidden-MLWE-SurfaceDigest-v1" + u32(version) + u32(value_count) + u64(beta) + u64(lhs)
            + u64(rhs) + pattern(1) + pattern(2) + u64(len(table)))
    data += b"".join(u16(v) + u32(c) for v, c in table)
    data += u64(len(openings))
    for o in openings:
        data += u16(o["value"]) + u64(o["count"]) + b"".join(pattern(t) for t in o["tags"])
    data += u64(len(chunks))
    for c in chunks:
        data += u32(c["index"]) + u32(c["start"]) + u32(c["entry_count"]) + u64(c["sum"])
        data += b"".join(pattern(t) for t in c["tags"])
    data += lp(context)
    return {"context": context.decode(), "version": version, "value_count": value_count, "beta": beta,
            "lhs": lhs, "rhs": rhs, "frequency_tag": 1, "statement_tag": 2, "table": table,
            "openings": openings, "chunks": chunks, "digest": blake3(data).hex()}


def surface_helper_cases():
    seed = bytes(range(32))
    context = b"surface-ctx"
    beta = 4242
    helpers = [[5, 2], [7, 1], [65535, 9]]
    values = [c * inv(beta + v) % Q for v, c in helpers]
    chunk = values + [0] * (N - len(values))
    return {
        "seed": seed.hex(), "context": context.decode(),
        "digest_v20": digest_v20(b"frequency-hidden", [seed, u32(3)]).hex(),
        "scoped_context": scoped_context(context, b"frequency-opening", 2).hex(),
        "small_poly": {"label": "error", "index": 4, "coeffs": sample_small_poly(seed, b"error", 4)},
        "beta": beta, "helper_entries": helpers, "helper_values": values,
        "helper_chunk_digest": helper_chunk_digest(1, 256, 3, chunk, sum(values) % Q, context).hex(),
        "surface_digest": surface_digest_case(),
    }


# ---- lattice FRI ----------------------------------------------------------------------------

def fri_commit(label, coeffs, context, domain=0):
    return blake3(b"Murok-LatticeFRI-v19.commit" + lp(label) + lp(context) + image(coeffs, domain))


def fri_case():
    p = patterned_poly()
    context, open_tag = b"fri-ctx", 7
    trace_root = fri_commit(b"trace", p, context)
    current, root, length, layer = list(p), trace_root, N, 0
    layers = []
    while length > 1:
        layers.append([root.hex(), length])
        e = struct.unpack("<Q", blake3(b"Murok-LatticeFRI-v19.challenge" + lp(b"fold") + root + u64(layer))[:8])[0]
        e = e % Q or 1
        current = [(current[2 * i] % Q + e * (current[2 * i + 1] % Q)) % Q for i in range(length // 2)]
        root = fri_commit(b"fri.layer", current + [0] * (N - len(current)), context)
        length //= 2
        layer += 1
    final = current[0]
    digest = b"Murok-LatticeFRI-v19.proof-digest" + trace_root + u64(open_tag)
    digest += b"".join(u32(n) + bytes.fromhex(r) for r, n in layers) + u64(final)
    return {"context": context.decode(), "open_tag": open_tag, "trace_root": trace_root.hex(), "layers": layers,
            "final_value": final, "proof_digest": blake3(digest).hex(),
            "carrier_commit": fri_commit(b"module-sis-fri.trace", p, context).hex()}


def main():
    doc = {
        "partition_challenges": partition_cases(),
        "packed_limb_commitment": bdlop_case(),
        "range_carry": carry_cases(),
        "lookup16": lookup_cases(),
        "stark_shield": shield_case(),
        "noise_washing": noise_case(),
        "galois": galois_cases(),
        "hidden_lookup_surface": surface_helper_cases(),
        "lattice_fri": fri_case(),
    }
    path = pathlib.Path(__file__).resolve().parent.parent / "murokcore/research/testdata/auxiliary_proofs.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
