/*
 * Works out the difficulty bits and the median time that apply to a block, and compares block
 * hashes with the checkpoints. expected_next_bits finds the head's record and passes it to
 * expected_bits_on, which either repeats the parent's bits or calls expected_bits_asert for the
 * height above the parent. The functions keep no state and read the chain only through the
 * ChainReader they are given.
 */
#include "tarvel/state/chain/header_rules.h"

#include <algorithm>
#include <vector>

#include "tarvel/protocol/pow/asert.h"

namespace tarvel::chain {

namespace {
constexpr std::size_t kMedianTimeSpan = 11;
}

common::Result<std::uint32_t> expected_bits_asert(const params::ChainParams& params, std::int64_t height,
                                                  std::uint32_t eval_time, const BlockIndex& parent) {
  if (height <= 0) return params.genesis_bits;
  return pow::asert({parent.bits, parent.time, parent.height}, eval_time, height,
                    {params.target_spacing, params.asert_half_life, params.pow_limit_bits});
}

common::Result<std::uint32_t> expected_next_bits(const ChainReader& reader, const params::ChainParams& params,
                                                 std::uint32_t eval_time) {
  auto head = reader.head();
  if (!head) return std::unexpected(head.error());
  // A zero head hash means an empty chain, so there is no record to look up.
  if (*head == Hash{}) return params.genesis_bits;
  auto record = reader.get_bi(*head);
  if (!record) return std::unexpected(record.error());
  if (!*record) return common::fail("missing head block index");
  return expected_bits_on(params, **record, eval_time);
}

common::Result<std::uint32_t> expected_bits_on(const params::ChainParams& params, const BlockIndex& parent,
                                               std::uint32_t eval_time) {
  if (params.asert_half_life == 0) return parent.bits;
  return expected_bits_asert(params, parent.height + 1, eval_time, parent);
}

common::Result<std::uint32_t> median_time_past(const ChainReader& reader, const BlockIndex& record) {
  std::vector<std::uint32_t> times;
  times.reserve(kMedianTimeSpan);
  BlockIndex current = record;
  while (true) {
    times.push_back(current.time);
    // Stopping at height 0 keeps the genesis block's prev from being looked up, which would fail
    // as a broken chain.
    if (times.size() == kMedianTimeSpan || current.height == 0) break;
    auto parent = reader.get_bi(current.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return common::fail("broken prev while computing mtp");
    current = **parent;
  }
  // Times need not rise with height, so they are sorted first. Eleven times give index 5, the
  // middle; four times 10, 20, 30, 40 give index 2, so 30.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

common::Status verify_checkpoint(const params::ChainParams& params, std::int64_t height, const Hash& hash) {
  if (!params.checkpoints) return {};
  const auto it = params.checkpoints->find(height);
  // A height without a checkpoint passes with any hash.
  if (it != params.checkpoints->end() && it->second != hash) {
    return common::fail("checkpoint mismatch at height {}", height);
  }
  return {};
}

}  // namespace tarvel::chain
