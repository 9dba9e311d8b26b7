#!/usr/bin/env python3
"""Measures a real sync from one peer on this machine: a chain of 3,000 blocks is pre-mined with
tarvel_premine (every block carrying its coinbase mint in its ring payload), a node serves it, and a
node with an empty data directory syncs it over loopback with -connect. Prints the seconds the
syncing node took for each thousand blocks (from its first "Synced new block" line to height 1,000,
then to 2,000 and 3,000), wall-clock and on the processor (its user and system time, which other
work on the machine disturbs less), and the last thousand's time over the first's: what a block
costs must not grow with the height.

    python3 scripts/measure_sync_times.py build/bin [blocks] [premined-dir]

The pre-mined data directory is kept when named (a second run with another build reuses it, so both
sync the same chain); otherwise a temporary one is used. Loopback only.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SYNCED = re.compile(r"Synced new block: height=(\d+),")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_args(binary, datadir, extra):
    return [binary, "node", "-datadir", datadir, "-listen", f"127.0.0.1:{free_port()}",
            "-rpc", f"127.0.0.1:{free_port()}", "-nat-map=false"] + extra


def cpu_seconds(pid):
    """User and system time of process `pid` so far, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def premine(bin_dir, datadir, blocks, work):
    wallet = os.path.join(work, "wallet")
    made = subprocess.run([os.path.join(bin_dir, "tarvel"), "ringwallet-init", "-walletdir", wallet],
                          capture_output=True, text=True, check=True)
    address = next(line.split(":", 1)[1].strip() for line in made.stdout.splitlines()
                   if line.startswith("address:"))
    subprocess.run([os.path.join(bin_dir, "tarvel_premine"), "-datadir", datadir, "-address", address,
                    "-blocks", str(blocks)], check=True, stdout=subprocess.DEVNULL)


def measure(bin_dir, served_dir, blocks, work):
    binary = os.path.join(bin_dir, "tarvel")
    # The served copy: a node writes to its data directory, and the pre-mined one stays as it was.
    served = os.path.join(work, "served")
    shutil.copytree(served_dir, served)
    listen = f"127.0.0.1:{free_port()}"
    args = node_args(binary, served, [])
    args[args.index("-listen") + 1] = listen
    server = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = threading.Event()

    def drain():
        for line in server.stdout:
            if "Ctrl-C stops the node" in line:
                ready.set()
        ready.set()

    threading.Thread(target=drain, daemon=True).start()
    try:
        ready.wait()
        syncing = subprocess.Popen(node_args(binary, os.path.join(work, "syncing"), ["-connect", listen]),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        marks = {}
        started = None
        try:
            for line in syncing.stdout:
                found = SYNCED.search(line)
                if not found:
                    continue
                height = int(found.group(1))
                now = (time.monotonic(), cpu_seconds(syncing.pid))
                if started is None:
                    started = now
                if height % 1000 == 0 and height not in marks:
                    marks[height] = now
                if height >= blocks:
                    break
        finally:
            syncing.terminate()
            syncing.wait()
    finally:
        server.terminate()
        server.wait()
    previous = started
    spans = []
    for height in range(1000, blocks + 1, 1000):
        spans.append((marks[height][0] - previous[0], marks[height][1] - previous[1]))
        previous = marks[height]
    return spans


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    kept = sys.argv[3] if len(sys.argv) > 3 else None
    with tempfile.TemporaryDirectory() as work:
        served_dir = kept or os.path.join(work, "premined")
        if not os.path.exists(served_dir):
            premine(bin_dir, served_dir, blocks, work)
        spans = measure(bin_dir, served_dir, blocks, work)
    for index, (wall, cpu) in enumerate(spans):
        print(f"blocks {index * 1000 + 1}-{(index + 1) * 1000}: {wall:.1f}s wall, {cpu:.1f}s processor")
    print(f"last thousand / first thousand: {spans[-1][0] / spans[0][0]:.2f}x wall, "
          f"{spans[-1][1] / spans[0][1]:.2f}x processor")


if __name__ == "__main__":
    main()
