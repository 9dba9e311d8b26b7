#pragma once
// The proof-of-work search over a header's 32-bit nonce. The first 64 bytes of the header do not
// change with the nonce, so their SHA-256 state is computed once and each nonce costs only the
// header's last 16 bytes and the second hash.

#include <cstdint>
#include <stop_token>

#include "common/error.h"
#include "tarvel/protocol/pow/header.h"

namespace tarvel::pow {

// How often the search looks at its stop token: often enough that a stop is honoured within
// milliseconds, rarely enough to cost nothing.
inline constexpr std::uint32_t kNonceStopCheckEvery = 1u << 16;

struct NonceSearchResult {
  enum class Outcome {
    found,    // `nonce` passes validate_header_pow with the header's other fields
    wrapped,  // no nonce from the start to 0xFFFFFFFF passes
    stopped,  // the stop token was set; `nonce` is the first nonce not tried
    paused,   // `max_tries` nonces were tried without a hit; `nonce` is the first nonce not tried
  };
  Outcome outcome = Outcome::wrapped;
  std::uint32_t nonce = 0;
};

// Tries the nonces from header.nonce up to 0xFFFFFFFF in order and stops at the first whose header
// validate_header_pow accepts (a hash equal to the target passes), or once `max_tries` nonces were
// tried, so that a miner can look at its chain between parts of a long search. The checks that do
// not depend on the nonce come first, once: "invalid target", "target above pow limit". Runs on the
// calling thread.
common::Result<NonceSearchResult> search_nonce(const HeaderV1& header, const params::ChainParams& params,
                                               std::stop_token stop = {}, std::uint64_t max_tries = UINT64_MAX);

}  // namespace tarvel::pow
