#!/usr/bin/env python3
"""Reference answers for the wallet's fee arithmetic and preparation targets.

An independent restatement of the rules in plain Python floats (IEEE doubles, as the C++ code
uses). The preparation targets are tarvel/wallet/testdata/preparation_targets.json; the fee rows are
the table of tarvel/node/rpcclient/suggested_fee_test.cpp; the plan is the one that
RichPreparationTest in tarvel/wallet/fee/preparation_test.cpp expects (a constant fee per
self-send, and a build that cannot claim an output another held plan froze). Run:
    python3 scripts/gen_fee_vectors.py > tarvel/wallet/testdata/preparation_targets.json
    python3 scripts/gen_fee_vectors.py --fees
    python3 scripts/gen_fee_vectors.py --plan
"""
import json
import math
import sys

COIN = 100_000_000


def suggested_fee(fee_per_kb, final_per_kb, min_relay_feerate, vweight, safety):
    if not safety > 0:
        safety = 1.1
    per_kb = fee_per_kb if fee_per_kb > 0 else final_per_kb
    if per_kb > 0:
        return math.ceil(per_kb * vweight / 4096 * safety)
    if min_relay_feerate > 0:
        return math.ceil(math.ceil(vweight * min_relay_feerate / 1000) * safety)
    return 0


def candidate_targets(amounts, target, max_inputs):
    if target == 0:
        return []
    n = max(max_inputs, 2)
    slots = min(n, 4)
    if target > 1500 * COIN and n >= 5:
        slots = 5
    if target < 300 * COIN and slots > 3:
        slots = 3
    per = math.ceil(target / slots) or target
    counted, total = 0, 0
    for amount in sorted(amounts, reverse=True):
        if counted >= slots or total >= target:
            break
        if amount >= per:
            counted += 1
            total += amount
    rest = target - total if total < target else 0
    fill = per if rest == 0 else max(math.ceil(rest / max(slots - counted, 1)), per // 2)
    out = [fill, per, math.ceil(fill * 1.2), math.ceil(per * 1.35)]
    if fill < rest:
        out.append(rest)
    out += [math.ceil(per * f) for f in (0.75, 0.5, 0.33, 0.25)]
    out += [t * COIN for t in (25, 50, 100, 150, 200, 250, 300, 500, 750, 1000, 1500, 2000) if t * COIN <= target]
    return sorted({c for c in out if c > 0}, reverse=True)


def choose_outputs(outputs, target, max_inputs, rotation):
    """outputs: (gidx, amount) pairs."""
    if not outputs or max_inputs < 2:
        return []
    items = sorted(outputs, key=lambda o: (-o[1], o[0]))[:24]
    if rotation > 0:
        r = rotation % len(items) if rotation >= len(items) else rotation
        items = items[r:] + items[:r]
    n = len(items)
    suffix = [0] * (n + 1)
    for i in range(n - 1, -1, -1):
        suffix[i] = suffix[i + 1] + items[i][1]
    for k in range(2, max_inputs + 1):
        best = {"picks": None, "sum": 0}
        picks = []

        def visit(start, total):
            if total >= target:
                if (best["picks"] is None or len(picks) < len(best["picks"])
                        or (len(picks) == len(best["picks"]) and total < best["sum"])):
                    best["picks"], best["sum"] = list(picks), total
                return
            if len(picks) >= k or (best["picks"] is not None and len(picks) >= len(best["picks"])):
                return
            if total + suffix[start] < target:
                return
            need = k - len(picks)
            i = start
            while i + need <= n:
                picks.append(i)
                visit(i + 1, total + items[i][1])
                picks.pop()
                i += 1

        visit(0, 0)
        if best["picks"] is not None:
            return sorted((items[i] for i in best["picks"]), key=lambda o: (-o[1], o[0]))
    chosen, total = [], 0
    for o in items:
        if total >= target or len(chosen) >= max_inputs:
            break
        chosen.append(o)
        total += o[1]
    return chosen if len(chosen) >= 2 else []


def plan(amounts, target, max_inputs, rotation, fee):
    outputs = [(i + 1, a) for i, a in enumerate(amounts)]
    max_inputs = min(max_inputs if max_inputs > 0 else 4, 8)
    best, frozen, tried = None, set(), set()
    for aim in candidate_targets(amounts, target, max_inputs) or [outputs[0][1]]:
        if aim == 0 or aim in tried:
            continue
        tried.add(aim)
        found = None
        for k in range(2, max_inputs + 1):
            chosen = choose_outputs(outputs, aim, k, rotation)
            gidxs = {o[0] for o in chosen}
            total = sum(o[1] for o in chosen)
            if len(chosen) >= 2 and not gidxs & frozen and fee < total:
                found = (sorted(gidxs), total, total - fee)
                break
        if not found:
            continue
        out = found[2]
        score = fee + 1000 * len(found[0]) + ((out - aim) // 8 if out > aim else 0)
        score += aim - out if target > 0 and out < aim else 0
        if best is None or score < best[0] or (score == best[0] and out > best[1][2]):
            if best:
                frozen -= set(best[1][0])
            best = (score, found)
            frozen |= set(found[0])
    return best


def main():
    fees = [
        # fee_per_kb, final_per_kb, min_relay_feerate, vweight, safety
        (0, 4096, 0, 4096, 1.1),
        (2048, 9999, 1000, 4096, 1.0),
        (-5, 4096, 0, 4097, 1.1),
        (1000, 0, 0, 3000, 1.1),
        (0, 4096, 0, 4096, 0.0),
        (0, 0, 1000, 56600, 1.1),
        (0, 0, 1500, 1001, 2.0),
        (0, 0, 0, 56600, 1.1),
    ]
    targets = [
        ([600 * COIN, 400 * COIN, 100 * COIN, 50 * COIN], 1000 * COIN, 4),
        ([10 * COIN] * 3, 100 * COIN, 2),
        ([900 * COIN, 800 * COIN, 10 * COIN], 2000 * COIN, 6),
        ([7, 5, 3], 10, 8),
        ([], 0, 4),
    ]
    if sys.argv[1:] == ["--plan"]:
        amounts = [800, 900, 400, 600, 400, 400]
        print("targets:", candidate_targets(amounts, 2500, 3))
        print("best (score, (gidxs, selected, output)):", plan(amounts, 2500, 3, 0, 10))
        return
    if sys.argv[1:] == ["--fees"]:
        for a, b, c, v, s in fees:
            print(f"fee_per_kb={a} final_per_kb={b} min_relay_feerate={c} vweight={v} safety={s}: "
                  f"{suggested_fee(a, b, c, v, s)}")
        return
    print(json.dumps({
        "candidate_targets": [
            {"amounts": amounts, "target": target, "max_inputs": max_inputs,
             "targets": candidate_targets(amounts, target, max_inputs)} for amounts, target, max_inputs in targets],
    }, indent=2))


if __name__ == "__main__":
    main()
