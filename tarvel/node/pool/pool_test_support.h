#pragma once
// Tests only: ring addresses to register, and a small pool built from them.

#include <string>

#include "common/bytes.h"
#include "common/clock.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::pool::testing {

// A valid ring address; each `seed` gives another one.
inline std::string ring_address(std::uint8_t seed) {
  static const params::ChainParams params = *params::active(params::empty_env());
  common::Bytes key(addr::kMlKem768PublicKeyBytes);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + 1);
  return *addr::encode_ring_address(&params, key);
}

// A pplns pool on `clock` with the base recipient (address 0) and mining workers "w1".."w<count>"
// (addresses 1..count), each of difficulty 1.
inline Config small_pool(common::Clock& clock, int mining_workers) {
  Config pool = default_config(ring_address(0), clock);
  for (int i = 1; i <= mining_workers; ++i) {
    (void)pool.register_worker("w" + std::to_string(i), ring_address(static_cast<std::uint8_t>(i)), 1, clock);
  }
  return pool;
}

}  // namespace tarvel::pool::testing
