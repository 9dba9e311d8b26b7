#pragma once
// Wallet-shaped transfers that differ in everything a transfer's proofs derive from (ring, spend
// secret, real member, asset, seeds) but are made under one CRS, so one binding serves them all.
// The library keeps the amount matrices of its last few transfers; a benchmark that goes round more
// transfers than that measures what a node pays for every new transfer it receives.

#include <cstddef>
#include <cstdint>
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

// The fields of a VerifyTransferTxRequest of a transfer like `t`, all but the artifact: version 1,
// network, parameter set, CRS id and statement word.
inline murok_test::Bytes verify_fields(const murok_test::WalletTransfer& t) {
  return murok_test::ProtoWriter()
      .varint(1, 1)
      .varint(2, t.crs.network_id)
      .varint(3, t.crs.parameter_set)
      .bytes(4, murok_test::fixed32(t.crs.crs_id))
      .varint(20, t.statement_word);
}

// The VerifyTransferTxRequest of an artifact of `t`: its fields, then the artifact as field 10.
inline murok_test::Bytes verify_request(const murok_test::WalletTransfer& t, const murok_test::Bytes& artifact) {
  return murok_test::ProtoWriter().raw(verify_fields(t)).bytes(10, artifact);
}

}  // namespace murok_bench
