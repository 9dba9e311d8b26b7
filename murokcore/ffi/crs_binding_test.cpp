/*
 * Checks that a slot is empty before its first bind, is replaced whole and shows no half-written
 * record to a concurrent reader, then compares the derived payload with a stored vector.
 */
#include "murokcore/ffi/crs_binding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/hex.h"
#include "primitives/blake3.h"
#include "primitives/test_vectors.h"

namespace murok::ffi {
namespace {

using common::Bytes;

// Every field but parameter_set follows fill, so a mix of two records equals neither: fill 1 gives
// network 1 and id bytes of 2.
CrsBinding binding_with(std::uint8_t fill) {
  CrsBinding b;
  b.network_id = fill;
  b.parameter_set = 19;
  b.config_digest.fill(fill);
  b.crs_id.fill(std::uint8_t(fill + 1));
  return b;
}

TEST(CrsBindingSlot, EmptyUntilBoundThenReplacedWhole) {
  CrsBindingSlot slot;
  EXPECT_FALSE(slot.bound());
  EXPECT_FALSE(slot.pqprod_binding_payload());
  slot.bind(binding_with(1));
  slot.bind(binding_with(2));
  EXPECT_EQ(slot.bound(), binding_with(2));
  EXPECT_EQ(slot.pqprod_binding_payload(), pqprod_binding_payload(binding_with(2)));
}

TEST(CrsBindingSlot, ReadersSeeWholeRecords) {
  CrsBindingSlot slot;
  slot.bind(binding_with(1));
  // Declared after the slot, so it is joined before the slot is destroyed, even when an assertion
  // returns early.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) slot.bind(binding_with(std::uint8_t(1 + i % 2)));
  });
  for (int i = 0; i < 2000; ++i) {
    const auto seen = slot.bound();
    ASSERT_TRUE(seen == binding_with(1) || seen == binding_with(2));
  }
}

TEST(PqprodBindingPayload, KnownAnswer) {
  const auto doc = primitives::testing::load_vectors("codec_vectors.json");
  const auto& v = doc.at("binding");
  const Bytes config = primitives::testing::hex_field(v, "crs_config");
  CrsBinding binding;
  // The digest covers the encoded message, as in murok_load_crs. The other fields keep their
  // defaults because the payload does not use them.
  binding.config_digest = primitives::Blake3().update(config).finalize();
  const auto payload = pqprod_binding_payload(binding);
  EXPECT_EQ(common::to_hex(payload), std::string(v.at("payload").as_string()));
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 23), "murok.pqprod.binding.v1");
}

}  // namespace
}  // namespace murok::ffi
