#pragma once
// Wallet-shaped transfers that differ in everything a transfer's proofs derive from (ring, spend
// secret, real member, asset, seeds) but are made under one CRS, so one binding serves them all.
// The library keeps the amount matrices of its last few transfers; a benchmark that goes round more
// transfers than that measures what a node pays for every new transfer it receives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "murokcore/ffi/wallet_request_test_support.h"

namespace murok_bench {

// More transfers than the library keeps amount matrices for.
inline constexpr std::size_t kDistinctTransfers = 10;

// `count` transfers of one input to `outputs` receivers of 1,000 each and a fee of 25, under the CRS
// of the first.
inline std::vector<murok_test::WalletTransfer> distinct_transfers(std::size_t count, std::size_t outputs) {
  const std::vector<std::uint64_t> amounts(outputs, 1000);
  std::vector<murok_test::WalletTransfer> transfers;
  for (std::uint64_t k = 0; k < count; ++k) {
    transfers.push_back(
        murok_test::make_wallet_transfer(11 + k, murok_test::recipient_keys(), 1000 * outputs + 25, amounts));
    transfers.back().crs = transfers.front().crs;
  }
  return transfers;
}

// The VerifyTransferTxRequest of an artifact of `t`: version 1, network, parameter set, CRS id, the
// artifact and the statement word.
inline murok_test::Bytes verify_request(const murok_test::WalletTransfer& t, const murok_test::Bytes& artifact) {
  return murok_test::ProtoWriter()
      .varint(1, 1)
      .varint(2, t.crs.network_id)
      .varint(3, t.crs.parameter_set)
      .bytes(4, murok_test::fixed32(t.crs.crs_id))
      .bytes(10, artifact)
      .varint(20, t.statement_word);
}

// Binds the library to `config` in production mode.
inline void bind_configuration(const murok_test::Bytes& config) {
  if (murok_global_init() != MUROK_OK) std::abort();
  murok_test::library_result([&](MurokByteBuffer* out) { return murok_load_crs(config.data(), config.size(), out); });
  if (murok_set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD) != MUROK_OK) std::abort();
}

// distinct_transfers(count, outputs) as a host sees them: the configuration they are made under, each
// one's generation request and the verification request of an artifact generated from it (with the
// configuration bound, which stays bound).
struct BoundTransfers {
  murok_test::Bytes config;
  std::vector<murok_test::Bytes> requests;
  std::vector<murok_test::Bytes> verify_requests;
  std::size_t artifact_bytes = 0;  // of the last artifact
};

inline BoundTransfers bound_transfers(std::size_t count, std::size_t outputs) {
  BoundTransfers t;
  for (const murok_test::WalletTransfer& wallet : distinct_transfers(count, outputs)) {
    if (t.config.empty()) {
      t.config = murok_test::crs_config(wallet.crs);
      bind_configuration(t.config);
    }
    t.requests.push_back(wallet.request());
    const murok_test::Bytes response = murok_test::library_result([&](MurokByteBuffer* out) {
      return murok_transfer_proof_gen(t.requests.back().data(), t.requests.back().size(), out);
    });
    const murok_test::Bytes artifact = murok_test::bytes_field(response, 10);
    t.artifact_bytes = artifact.size();
    t.verify_requests.push_back(verify_request(wallet, artifact));
  }
  return t;
}

}  // namespace murok_bench
