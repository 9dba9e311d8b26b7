#!/usr/bin/env python3
"""Measures what a node holds for peers that read slowly, on this machine: a chain of 1,000 blocks
is pre-mined with tarvel_premine, its last 10 each paying a wallet of its own, each of which builds a
ring transfer (about 2.9 MB), and a node M serves the chain. Twice, on fresh copies of the chain:
once with no other peer, once with 8 connections (the most one host may open) from a peer that
completes the handshake and then reads 1 KB a second. Each time the 10 transfers are submitted to
M, which relays them to its peers, and M's resident memory is sampled every second; then a node S
with an empty data directory syncs the 1,000 blocks from M (-connect), 5 times afresh, while those
peers are still owed what M relayed.

Prints, per run, M's resident memory before the submissions and its highest in the seconds after
them (the rise is what M holds for its peers and in its pool) and to the end of the syncs, and the
median seconds S took; then the slow run's rise over the quiet run's, and its sync time over the
quiet run's.

    python3 scripts/measure_relay_memory.py build/bin [work-dir]

A named work directory keeps the pre-mined chain and the built transfers, so a second run with
another build measures the same chain and transfers. Loopback only.
"""
import contextlib
import hashlib
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import json

CHAIN = 1000
TRANSFERS = 10
SLOW_PEERS = 8            # the most inbound connections one host may hold
SLOW_READ_BYTES = 1024    # per connection, each second
SLOW_HOST = "127.0.0.2"   # the slow peer's own host, so S (from 127.0.0.1) is not refused
SETTLE_SECONDS = 15       # after the submissions, before S starts: the relays have gone out
SYNCS = 5                 # fresh syncs of S per run, their median reported (one takes about a second)
TARGET_SPACING = 480      # seconds, the chain's


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs)


def labelled(text, label):
    for line in text.splitlines():
        if line.startswith(label + ":"):
            return line.split(":", 1)[1].strip()
    raise RuntimeError(f"no {label} in:\n{text}")


class Node:
    """`tarvel node` on loopback ports of its own, its output in a log file."""

    def __init__(self, binary, datadir, token_file, log_path, extra=()):
        self.p2p = f"127.0.0.1:{free_port()}"
        self.rpc = f"127.0.0.1:{free_port()}"
        with open(token_file) as f:
            self.token = f.read().strip()
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            [binary, "node", "-datadir", datadir, "-listen", self.p2p, "-rpc", self.rpc, "-rpc-token-file",
             token_file, "-nat-map=false", "-db-sync", "normal", *extra],
            stdout=self.log, stderr=subprocess.STDOUT)

    def call(self, method, params=()):
        request = urllib.request.Request(
            f"http://{self.rpc}/", data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                    "params": list(params)}).encode(),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            reply = json.load(answer)
        if reply.get("error"):
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def height(self):
        try:
            return self.call("getblockcount")
        except (OSError, RuntimeError):
            return None

    def wait_height(self, height, limit=600):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.height() == height:
                return
            time.sleep(0.01)
        raise RuntimeError(f"node at {self.p2p} did not reach height {height}")

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def prepare(bin_dir, work, token_file):
    """The pre-mined chain in work/base and the transfers in work/transfers.txt, made once. A wallet
    builds one transfer at a time (it refuses to build beside one pending), so each transfer has a
    payer of its own, paid by one pre-mined block; the blocks lie one target spacing apart, ending one
    before now, so every one is at the easiest target."""
    transfers_file = os.path.join(work, "transfers.txt")
    if os.path.exists(transfers_file):
        with open(transfers_file) as f:
            return [line.strip() for line in f if line.strip()]
    tarvel = os.path.join(bin_dir, "tarvel")
    premine = os.path.join(bin_dir, "tarvel_premine")
    base = os.path.join(work, "base")

    def new_wallet(name):
        folder = os.path.join(work, name)
        return folder, labelled(run([tarvel, "ringwallet-init", "-walletdir", folder]).stdout, "address")

    _, address = new_wallet("wallet")
    now = int(time.time())
    run([premine, "-datadir", base, "-address", address, "-blocks", str(CHAIN - TRANSFERS),
         "-now", str(now - TARGET_SPACING * TRANSFERS)])
    payers = []
    for index in range(TRANSFERS):
        folder, payer = new_wallet(f"payer-{index}")
        run([premine, "-datadir", base, "-address", payer, "-blocks", "1",
             "-now", str(now - TARGET_SPACING * (TRANSFERS - 1 - index))])
        payers.append(folder)
    builder_dir = os.path.join(work, "builder")
    shutil.copytree(base, builder_dir)
    builder = Node(tarvel, builder_dir, token_file, os.path.join(work, "builder.log"))
    transfers = []
    try:
        builder.wait_height(CHAIN)
        for payer in payers:
            wallet_args = ["-walletdir", payer, "-rpc", "http://" + builder.rpc, "-rpc-token-file", token_file]
            run([tarvel, "ringwallet-sync", *wallet_args, "-progress=false"])
            built = run([tarvel, "ringwallet-send", *wallet_args, "-to", address, "-amount", "100000000",
                         "-build-only"])
            transfers.append(labelled(built.stdout, "raw_muroknative_tx"))
    finally:
        builder.stop()
    with open(transfers_file, "w") as f:
        f.write("\n".join(transfers) + "\n")
    return transfers


def frame(magic_bytes, command, payload=b""):
    checksum = hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    return magic_bytes + command.encode().ljust(12, b"\0") + struct.pack("<I", len(payload)) + checksum + payload


def read_frame(sock):
    header = read_exact(sock, 24)
    payload = read_exact(sock, struct.unpack("<I", header[16:20])[0])
    return header, payload


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise RuntimeError("connection ended")
        data += chunk
    return data


def capture_version(tarvel, work, token_file):
    """The version frame a node sends first, as a throwaway node dialling a listener here sends it."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        dialler = Node(tarvel, os.path.join(work, "dialler"), token_file, os.path.join(work, "dialler.log"),
                       ["-connect", f"127.0.0.1:{port}"])
        try:
            listener.settimeout(60)
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(60)
                header, payload = read_frame(conn)
        finally:
            dialler.stop()
    return header + payload


def handshake(address, version, host):
    """A connection from `host` to `address`, with a small receive buffer, that has completed the
    handshake with `version` and read what the node sent up to its verack."""
    target_host, port = address.rsplit(":", 1)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((host, 0))
    sock.connect((target_host, int(port)))
    sock.settimeout(60)
    sock.sendall(version)
    while read_frame(sock)[0][4:16].rstrip(b"\0") != b"verack":
        pass
    sock.sendall(frame(version[:4], "verack"))
    return sock


class SlowPeer:
    """Connections from SLOW_HOST that complete the handshake, then read SLOW_READ_BYTES a second each."""

    def __init__(self, address, version, count):
        self.socks = [handshake(address, version, SLOW_HOST) for _ in range(count)]
        self.read = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.trickle, daemon=True)
        self.thread.start()

    def trickle(self):
        while not self.done.wait(1):
            for sock in self.socks:
                try:
                    self.read += len(sock.recv(SLOW_READ_BYTES, socket.MSG_DONTWAIT))
                except BlockingIOError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


def measure(bin_dir, work, token_file, transfers, slow, version):
    tarvel = os.path.join(bin_dir, "tarvel")
    name = "slow" if slow else "quiet"
    served = os.path.join(work, f"served-{name}")
    shutil.rmtree(served, ignore_errors=True)
    shutil.copytree(os.path.join(work, "base"), served)
    m = Node(tarvel, served, token_file, os.path.join(work, f"m-{name}.log"))
    peer = None
    samples = []
    sampling = threading.Event()

    def sample():
        while not sampling.wait(1):
            samples.append((time.monotonic(), m.rss_kib()))

    sampler = threading.Thread(target=sample, daemon=True)
    try:
        m.wait_height(CHAIN)
        if slow:
            peer = SlowPeer(m.p2p, version, SLOW_PEERS)
        time.sleep(3)  # the handshakes' own frames have gone out
        sampler.start()
        time.sleep(5)
        before = max(rss for _, rss in samples)
        submitted_at = time.monotonic()
        for raw in transfers:
            m.call("sendrawmuroknativetransaction", [raw])
        time.sleep(SETTLE_SECONDS)
        started = time.monotonic()
        syncs = []
        for attempt in range(SYNCS):
            synced_dir = os.path.join(work, f"s-{name}")
            shutil.rmtree(synced_dir, ignore_errors=True)
            began = time.monotonic()
            s = Node(tarvel, synced_dir, token_file, os.path.join(work, f"s-{name}-{attempt}.log"), ["-connect", m.p2p])
            try:
                s.wait_height(CHAIN)
                syncs.append(time.monotonic() - began)
            finally:
                s.stop()
        sync_seconds = sorted(syncs)[len(syncs) // 2]
        time.sleep(2)
        held = max(rss for at, rss in samples if submitted_at <= at <= started)
        after = max(rss for at, rss in samples if at >= submitted_at)
    finally:
        sampling.set()
        if sampler.is_alive():
            sampler.join()
        if peer:
            read = peer.read
            peer.close()
        m.stop()
    result = {"before_kib": before, "held_kib": held, "after_kib": after, "sync_seconds": sync_seconds,
              "syncs": syncs}
    if slow:
        result["slow_peer_read_bytes"] = read
    return result


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def token_file_in(work):
    """The work directory's RPC token file, made with a random token the first time."""
    os.makedirs(work, exist_ok=True)
    token_file = os.path.join(work, "token")
    if not os.path.exists(token_file):
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(secrets.token_hex(16) + "\n")
    return token_file


def version_frame(bin_dir, work, token_file):
    """capture_version with a fresh data directory for the throwaway node."""
    shutil.rmtree(os.path.join(work, "dialler"), ignore_errors=True)
    return capture_version(os.path.join(bin_dir, "tarvel"), work, token_file)


@contextlib.contextmanager
def command_line_work():
    """The folder of the binaries (the first argument, build/bin when none), the work directory (the
    second, or a temporary one removed at the end) and its token file."""
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    kept = sys.argv[2] if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as scratch:
        work = kept or scratch
        yield bin_dir, work, token_file_in(work)


def main():
    with command_line_work() as (bin_dir, work, token_file):
        transfers = prepare(bin_dir, work, token_file)
        print(f"{len(transfers)} transfers of {[len(t) // 2 for t in transfers]} bytes, "
              f"{sum(len(t) // 2 for t in transfers)} in all")
        version = version_frame(bin_dir, work, token_file)
        results = {}
        for slow in (False, True):
            results[slow] = measure(bin_dir, work, token_file, transfers, slow, version)
            r = results[slow]
            print(f"{'8 slow peers' if slow else 'no slow peer'}: M's RSS {mib(r['before_kib'])} before the "
                  f"submissions, at most {mib(r['held_kib'])} in the {SETTLE_SECONDS} s after them "
                  f"(+{mib(r['held_kib'] - r['before_kib'])}), at most {mib(r['after_kib'])} to the end of S's sync; "
                  f"S synced {CHAIN} blocks in {r['sync_seconds']:.2f} s (median of "
                  f"{', '.join(f'{t:.2f}' for t in r['syncs'])})"
                  + (f"; the slow peer read {r['slow_peer_read_bytes']} bytes" if slow else ""))
        quiet, busy = results[False], results[True]
        rise = (busy["held_kib"] - busy["before_kib"]) - (quiet["held_kib"] - quiet["before_kib"])
        print(f"the slow peers' rise over the quiet run's: +{mib(rise)}; "
              f"S's sync time {busy['sync_seconds'] / quiet['sync_seconds']:.2f}x the quiet run's")


if __name__ == "__main__":
    main()
