#!/usr/bin/env python3
"""Prints known answers for the mining-pool ledger's identifiers (tarvel/node/pool/ledger_test.cpp),
computed here independently of the C++ code: worker ids and share ids are a prefix and the first
16 hex digits of SHA-256 over their parts joined by one zero byte each."""
import hashlib

ROLES = {
    "": "mining_worker", "worker": "mining_worker", "mining-worker": "mining_worker", "mining_worker": "mining_worker",
    "base": "base_payout_recipient", "coinbase": "base_payout_recipient", "pool-coinbase": "base_payout_recipient",
    "base_payout_recipient": "base_payout_recipient",
}


def normalize_role(role):
    text = role.strip().lower()
    return ROLES.get(text, text)


def digest_id(prefix, *parts):
    return prefix + hashlib.sha256(b"\0".join(p.encode() for p in parts)).hexdigest()[:16]


def worker_id(role, name, address):
    return digest_id("wrk_", normalize_role(role), name.strip(), address.strip().lower())


def share_id(worker, nonce, nanoseconds):
    return digest_id("shr_", worker, nonce, str(nanoseconds))


if __name__ == "__main__":
    print('worker_id(" Mining-Worker ", " alice ", " TVLR1QXY ") =', worker_id(" Mining-Worker ", " alice ", " TVLR1QXY "))
    print('worker_id("coinbase", "pool-coinbase", "tvlr1abc") =', worker_id("coinbase", "pool-coinbase", "tvlr1abc"))
    print('worker_id("Custom", "", "") =', worker_id("Custom", "", ""))
    print('share_id("wrk_0123456789abcdef", "nonce-1", 1700000000123456789) =',
          share_id("wrk_0123456789abcdef", "nonce-1", 1700000000123456789))
