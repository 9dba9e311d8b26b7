/*
 * Checks the output masks against known answers from a JSON vector file, then the recipients built
 * from them. The mask test feeds altered spellings of one address to the hash. The recipient tests
 * decode the same address directly and compare keys and error messages with what the build
 * functions return.
 */
#include "tarvel/wallet/send/recipient.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using testing::testdata_json;
using testing::text_of;
using common::testing::error_of;

const boost::json::object& mask_vectors() { return testdata_json("send_vectors.json").at("recipient_mask").as_object(); }

// Spells the address as a vector case asks. The spellings only need to be hashable, not decodable,
// since the mask is taken from the raw text.
std::string address_in_form(const std::string& address, const std::string& form) {
  if (form == "upper") {
    std::string upper = address;
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
  if (form == "leading space") return " " + address;
  // Other form names leave the address as it is.
  return address;
}

// Known answers of scripts/gen_wallet_send_vectors.py: the tag, the two parts and their separators,
// and that the address is hashed exactly as given (no trimming, no case folding).
TEST(RecipientMask, MatchesTheIndependentAnswers) {
  const std::string address = text_of(mask_vectors().at("address"));
  for (const auto& value : mask_vectors().at("cases").as_array()) {
    const auto& c = value.as_object();
    const std::string form = text_of(c.at("form"));
    const auto index = std::uint8_t(c.at("index").as_int64());
    EXPECT_EQ(common::to_hex(recipient_mask(address_in_form(address, form), index)), text_of(c.at("mask")))
        << form << " " << int(index);
  }
}

TEST(RecipientForRingAddress, CarriesTheAddressKeyAndThePositionMask) {
  const std::string address = text_of(mask_vectors().at("address"));
  const auto params = *params::active(params::empty_env());
  // Decoded apart from the build functions, so the key comparisons below have their own reference.
  const common::Bytes key = *addr::decode_ring_address(&params, address);

  auto payment = build_recipient_for_ring_address_with_memo(address, 4000, 0, "rent");
  ASSERT_TRUE(payment) << payment.error().message();
  EXPECT_EQ(payment->amount, 4000u);
  EXPECT_EQ(payment->mlkem_public_key, key);
  EXPECT_EQ(payment->mask, recipient_mask(address, 0));
  // Nothing in the build sets these two fields, so they must still hold their defaults.
  EXPECT_EQ(payment->one_time_pub, Hash32{});
  EXPECT_TRUE(payment->ecdh_info.empty());

  // The change builder's form: the position's low byte, the memo left empty; the same inputs give
  // the same recipient.
  auto change = build_recipient_for_ring_address(address, 4000, 257);
  ASSERT_TRUE(change);
  // 257 is 256 + 1, so its low byte is 1 and the mask must equal the one for index 1.
  EXPECT_EQ(change->mask, recipient_mask(address, 1));
  EXPECT_NE(change->mask, payment->mask);
  EXPECT_EQ(build_recipient_for_ring_address(address, 4000, 1)->mask, change->mask);

  // A caller's mask is taken as it is; the index plays no part.
  const Hash32 mask{0xAB, 0xCD};
  // Two indexes with one mask: a build that mixed the index in would fail for at least one of
  // them.
  for (std::uint8_t index : {0, 9}) {
    auto given = build_recipient_for_ring_address_with_mask_and_memo(address, 7, index, "memo", mask);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->mask, mask);
    EXPECT_EQ(given->mlkem_public_key, key);
  }
  EXPECT_EQ(build_recipient_for_ring_address_with_mask(address, 7, mask)->mask, mask);
}

TEST(RecipientForRingAddress, ReturnsTheDecodersErrorUnchanged) {
  const auto params = *params::active(params::empty_env());
  const std::string address = text_of(mask_vectors().at("address"));
  // A string that is no address, a good one with a leading space, and a good one cut short by its
  // last character. The second shows that the build path does not trim.
  for (const std::string& bad : {std::string("tvlr1notanaddress"), " " + address, address.substr(0, address.size() - 1)}) {
    // The expected text is taken from the decoder itself, so rewording its messages does not break
    // this test.
    const std::string expected = error_of(addr::decode_ring_address(&params, bad)).message();
    EXPECT_EQ(error_of(build_recipient_for_ring_address_with_memo(bad, 1, 0, "")).message(), expected) << bad;
    EXPECT_EQ(error_of(build_recipient_for_ring_address_with_mask(bad, 1, Hash32{})).message(), expected) << bad;
  }
}

}  // namespace
}  // namespace tarvel::wallet
