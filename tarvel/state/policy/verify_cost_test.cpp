/*
 * Builds small transactions from encoded witness extensions and compares their estimated costs
 * with fixed figures. Variants of the mainnet parameters move activation heights or ring costs,
 * and every case runs at height 10.
 */
#include "tarvel/state/policy/verify_cost.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/state/script/witness_test_support.h"

namespace tarvel::policy {
namespace {

using common::Bytes;

// Member values are the single bytes 1, 2, 3 and so on, which stay distinct up to 255 members.
Bytes ring_of(std::uint64_t members) {
  std::vector<Bytes> list;
  for (std::uint64_t i = 1; i <= members; ++i) list.push_back({std::uint8_t(i)});
  return wire::testing::ring_witness(members, 0x07, list, {0xEE});
}

Bytes records(const std::vector<std::pair<std::uint16_t, Bytes>>& list) {
  common::ByteWriter w;
  for (const auto& [type, value] : list) wire::write_tlv(w, type, value);
  return w.take();
}

// Makes one input per extension; an empty extension gives a plain input, priced at the floor.
wire::TxV1 tx_with(const std::vector<Bytes>& extensions) {
  wire::TxV1 tx;
  for (const Bytes& ext : extensions) {
    wire::TxIn in;
    in.witness_ext = ext;
    tx.tx_in.push_back(in);
  }
  return tx;
}

TEST(EstimateVerifyCosts, Table) {
  const params::ChainParams& mainnet = script::testing::mainnet();
  params::ChainParams ring_later = mainnet;
  // One block after the height the cases run at, so the ring record is ignored and its input keeps
  // the floor.
  ring_later.deploy.ring = 11;
  params::ChainParams pqc_never = mainnet;
  pqc_never.deploy.pqc = -1;
  params::ChainParams unit_from_base = mainnet;
  unit_from_base.ring_verify_cost_per_member = 0;
  params::ChainParams no_ring_costs = mainnet;
  no_ring_costs.ring_verify_cost_base = 0;
  no_ring_costs.ring_verify_cost_per_member = 0;
  params::ChainParams huge_ring_base = mainnet;
  // A ring of 2 then costs 4,000,100,000, which still fits in 32 bits; adding the second input
  // passes 4,294,967,295 and saturates.
  huge_ring_base.ring_verify_cost_base = 4'000'000'000;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

  struct Case {
    std::string name;
    std::vector<Bytes> extensions;
    // Held by reference, so the parameter variants above must outlive the table.
    const params::ChainParams& params;
    VerifyCosts expected;
  };
  // The mainnet figures follow from a ring base of 200,000 and 50,000 a member: 16 members give
  // 200,000 + 800,000 = 1,000,000, and a ring of 2 beside a plain input gives 300,000 + 200,000 =
  // 500,000. In the cases that stop, only inputs before the bad one count, so the plain input
  // after the refused record is left out.
  const Case cases[] = {
      {"two_plain_inputs", {{}, {}}, mainnet, {400'000, 0, false}},
      {"no_inputs", {}, mainnet, {0, 0, false}},
      {"ring_of_16", {records({{64, ring_of(16)}})}, mainnet, {1'000'000, 1'000'000, false}},
      {"ring_of_2_and_plain", {records({{64, ring_of(2)}}), {}}, mainnet, {500'000, 300'000, false}},
      {"ring_not_yet_active", {records({{64, ring_of(16)}})}, ring_later, {200'000, 0, false}},
      {"dilithium2_record", {records({{258, Bytes(3732, 1)}})}, pqc_never, {200'000, 0, false}},
      {"per_member_from_base", {records({{64, ring_of(2)}})}, unit_from_base, {300'000, 300'000, false}},
      {"ring_costs_zero", {records({{64, ring_of(3)}})}, no_ring_costs, {200'000, 4, false}},
      {"refused_record_stops", {{}, records({{7, {}}, {513, {}}}), {}}, mainnet, {200'000, 0, true}},
      {"scan_error_stops", {records({{64, ring_of(2)}}), records({{7, {}}, {7, {}}})}, mainnet, {300'000, 300'000, true}},
      {"broken_ring_stops", {Bytes{0x40, 0x00, 0x01, 0x00}}, mainnet, {0, 0, true}},
      {"sums_saturate", {records({{64, ring_of(2)}}), records({{64, ring_of(2)}})}, huge_ring_base, {kMax, kMax, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_verify_costs(tx_with(c.extensions), 10, c.params), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::policy
