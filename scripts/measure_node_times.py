#!/usr/bin/env python3
"""Measures the node command's start and stop on this machine: from an empty data directory to the
RPC server answering ("rpc started"), and from SIGTERM to the process's exit. Loopback only, five
runs, each in a fresh temporary data directory.

    python3 scripts/measure_node_times.py build/bin/tarvel
"""
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(binary):
    with tempfile.TemporaryDirectory() as datadir:
        args = [binary, "node", "-datadir", datadir, "-listen", f"127.0.0.1:{free_port()}",
                "-rpc", f"127.0.0.1:{free_port()}", "-nat-map=false", "-db-sync", "normal"]
        began = time.monotonic()
        node = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ready = None
        for line in node.stdout:
            if "rpc started" in line:
                ready = time.monotonic()
            if "Ctrl-C stops the node" in line:
                break
        if ready is None:
            node.kill()
            sys.exit("the node did not start")
        asked = time.monotonic()
        node.send_signal(signal.SIGTERM)
        node.wait()
        return ready - began, time.monotonic() - asked


def main():
    runs = [one_run(sys.argv[1] if len(sys.argv) > 1 else "build/bin/tarvel") for _ in range(5)]
    for name, values in (("empty data dir to RPC ready", [r[0] for r in runs]),
                         ("SIGTERM to exit", [r[1] for r in runs])):
        values.sort()
        print(f"{name}: min {values[0]:.3f}s median {values[2]:.3f}s max {values[-1]:.3f}s")


if __name__ == "__main__":
    main()
