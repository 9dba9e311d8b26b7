#!/usr/bin/env python3
"""Measures what a node holds while it pushes its ring pool to peers that read nothing, on this
machine: the chain and the ring transfers (about 2.9 MB each) of measure_relay_memory.py are made
(or taken from its work directory), and a node M on that chain takes 8 of the transfers into its
pool. Then, in that one session of M, first 1 and then 8 connections (each group from a loopback
host of its own) complete the handshake and stop reading; once every handshake is done and M has
settled, M's resident memory is sampled for the baseline, then each connection sends one
"getheaders" whose locator is M's tip, which shows a peer level with M and has M push its pool to
it, and M's resident memory is sampled for SAMPLE_SECONDS. The 1-peer group is closed before the
8-peer group connects.

Prints, per group, M's resident memory at the baseline and its highest after the locators, the
rise, and the 8-peer rise over the 1-peer rise.

    python3 scripts/measure_pool_push_memory.py build/bin [work-dir]

The work directory is measure_relay_memory.py's: a named one keeps the chain and the transfers, so
a second run with another build measures the same ones. Loopback only.
"""
import os
import shutil
import struct
import time

from measure_relay_memory import CHAIN, Node, command_line_work, frame, handshake, mib, prepare, version_frame

POOLED = 8
GROUPS = ((1, "127.0.0.2"), (8, "127.0.0.3"))  # at most 8 inbound connections per host
SETTLE_SECONDS = 5     # after the handshakes, before the baseline: their own frames have gone out
BASELINE_SECONDS = 3   # sampled for the baseline
SAMPLE_SECONDS = 20    # sampled after the locators: the push pauses about 3 s between transfers
SAMPLE_EVERY = 0.25


def get_headers_at(magic, tip_hex):
    """"getheaders" with a locator of one hash, the tip, and no stop hash."""
    return frame(magic, "getheaders", struct.pack("B", 1) + bytes.fromhex(tip_hex) + bytes(32))


def sample(node, seconds):
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(node.rss_kib())
        time.sleep(SAMPLE_EVERY)
    return samples


def offers_logged(log_path):
    with open(log_path) as log:
        return sum("[MurokNative][PoolOffer] offering ring pool" in line for line in log)


def measure_group(m, log_path, version, count, host):
    socks = [handshake(m.p2p, version, host) for _ in range(count)]  # each reads nothing more
    try:
        time.sleep(SETTLE_SECONDS)
        baseline = max(sample(m, BASELINE_SECONDS))
        offered_before = offers_logged(log_path)
        locator = get_headers_at(version[:4], m.call("getbestblockhash"))
        for sock in socks:
            sock.sendall(locator)
        highest = max(sample(m, SAMPLE_SECONDS))
        offered = offers_logged(log_path) - offered_before
    finally:
        for sock in socks:
            sock.close()
    return {"peers": count, "baseline_kib": baseline, "highest_kib": highest, "offers": offered}


def main():
    with command_line_work() as (bin_dir, work, token_file):
        transfers = prepare(bin_dir, work, token_file)[:POOLED]
        tarvel = os.path.join(bin_dir, "tarvel")
        version = version_frame(bin_dir, work, token_file)
        served = os.path.join(work, "served-pool-push")
        shutil.rmtree(served, ignore_errors=True)
        shutil.copytree(os.path.join(work, "base"), served)
        log_path = os.path.join(work, "m-pool-push.log")
        m = Node(tarvel, served, token_file, log_path)
        results = []
        try:
            m.wait_height(CHAIN)
            for raw in transfers:
                m.call("sendrawmuroknativetransaction", [raw])
            print(f"M's pool holds {len(transfers)} transfers of {[len(t) // 2 for t in transfers]} bytes")
            for count, host in GROUPS:
                r = measure_group(m, log_path, version, count, host)
                results.append(r)
                print(f"{count} peer(s) from {host}: M's RSS {mib(r['baseline_kib'])} after the handshakes, at most "
                      f"{mib(r['highest_kib'])} in the {SAMPLE_SECONDS} s after the locators "
                      f"(+{mib(r['highest_kib'] - r['baseline_kib'])}); pool offers logged: {r['offers']}")
                time.sleep(SETTLE_SECONDS)  # the closed connections have ended
        finally:
            m.stop()
        one, eight = (r["highest_kib"] - r["baseline_kib"] for r in results)
        print(f"the 8 peers' rise over the 1 peer's: {eight / max(one, 1):.2f}x")


if __name__ == "__main__":
    main()
