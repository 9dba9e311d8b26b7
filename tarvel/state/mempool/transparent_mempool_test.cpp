/*
 * A table of transaction shapes goes through one pool, checking the exact refusal text, that
 * nothing was stored, and that the statistics stay at zero.
 */
#include "tarvel/state/mempool/transparent_mempool.h"

#include <gtest/gtest.h>

namespace tarvel::mempool {
namespace {

constexpr std::uint32_t kNullIndex = 0xFFFFFFFF;
constexpr const char* kPqOnly =
    "transparent non-coinbase tx rejected in PQ-only mempool; use Murok-v3 native transaction path";

wire::TxV1 spending(std::vector<wire::OutPoint> outpoints) {
  wire::TxV1 tx;
  tx.version = 1;
  // One input is added per outpoint, so an empty list gives a transaction without inputs.
  for (const wire::OutPoint& outpoint : outpoints) tx.tx_in.emplace_back().previous_out_point = outpoint;
  tx.tx_out.push_back({.value = 50, .script_pub_key = {0x51}});
  return tx;
}

TEST(TransparentMempool, RefusesEveryTransactionWithItsText) {
  // The coinbase shape needs a single input with both a zero hash and index 0xFFFFFFFF; the next
  // two outpoints each miss one half of that.
  const wire::OutPoint null_outpoint{{}, kNullIndex};
  const wire::OutPoint zero_hash_index_0{{}, 0};
  const wire::OutPoint spend{{0x11}, kNullIndex};
  const struct {
    const char* name;
    wire::TxV1 tx;
    std::string text;
  } cases[] = {
      {"coinbase shape", spending({null_outpoint}), "coinbase not allowed in mempool"},
      {"null outpoint among two inputs", spending({null_outpoint, spend}), kPqOnly},
      {"zero hash with index 0", spending({zero_hash_index_0}), kPqOnly},
      {"ordinary spend", spending({spend}), kPqOnly},
      {"no inputs", spending({}), kPqOnly},
  };
  Mempool pool;
  for (const auto& c : cases) {
    const common::Status status = pool.add_tx(c.tx, 100);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.text) << c.name;
    EXPECT_FALSE(pool.get_tx(c.tx.txid())) << c.name;
  }
  // The pool is shared by all five cases, so this also catches a counter moved by any earlier one.
  EXPECT_EQ(pool.stats(), TransparentPoolStats{}) << "refusals leave every counter at zero";
}

}  // namespace
}  // namespace tarvel::mempool
