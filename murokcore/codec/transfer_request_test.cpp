/*
 * Tests decoding, shape checks, conservation and the carry witness of transfer requests.
 * RequestParts builds one well-formed request, and most decoding tests append a tail to it.
 * Because a singular field's last occurrence wins and repeated fields accumulate, a tail can
 * override, add or corrupt one thing while the rest stays valid. States that are awkward to encode
 * are made by editing or filling a view directly.
 */
#include "murokcore/codec/transfer_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/expected_test_support.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/proto_wire/message_builder.h"

namespace murok::codec {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;
using proto_wire::Value32;
using common::testing::error_of;

// Position of the spent commitment in the fixture ring, and the index the fixture input claims.
// The two must agree or the ring check refuses the base request.
constexpr std::uint32_t kRealIndex = 5;

// Ids with one repeated byte, so that different fills give assets that cannot be confused.
Value32 asset(std::uint8_t fill) {
  Value32 a;
  a.fill(fill);
  return a;
}

// The pieces of a well-formed request: one input of 1000 spent from a ring of 64 at index 5, two
// outputs of 600 and 390 to keyed recipients, a fee block of 10, all in asset 0xA1.
struct RequestParts {
  // Declared before the ring on purpose: default member initializers run in declaration order, and
  // the ring takes this commitment as its member at index 5.
  Bytes input_commitment = encode_commitment_from_digest(common::as_bytes("spent"));
  Bytes ring = encode_ring_commitment_set_from_seed(common::as_bytes("ring"), true, kRealIndex, input_commitment);
  Bytes secret = encode_encoded_polyvec2_from_digest(common::as_bytes("secret"));
  Bytes key = Bytes(kRecipientKeyBytes, 0x4B);
  // Used for the fee, the spent note and both outputs, so the base request balances in a single
  // asset: 1000 = 600 + 390 + 10.
  Value32 fee_asset = asset(0xA1);

  // The commitment is the same whatever the amount, so notes of different amounts still match the
  // fixture ring.
  Bytes spent_note(std::uint64_t amount) const {
    return MessageBuilder()
        .bytes(2, proto_wire::encode_asset_id(fee_asset))
        .varint(3, amount)
        .bytes(4, input_commitment);
  }
  // Field 1 of the secret record is the encoding word, which the reader skips; field 2 carries the
  // secret that the tests compare.
  Bytes input(std::uint64_t amount) const {
    return MessageBuilder()
        .bytes(1, spent_note(amount))
        .bytes(2, MessageBuilder().varint(1, 1).bytes(2, secret))
        .varint(3, kRealIndex)
        .bytes(4, Bytes(64, 0x5D));
  }
  // The label seeds the vector, so outputs with different labels differ. The same vector serves as
  // binding bytes and, wrapped in a bytes value, as the commitment. Fields 2 and 11 of the
  // recipient record are not interpreted by the reader but show up in the destination bytes.
  Bytes output(std::uint64_t amount, std::string_view label) const {
    const Bytes vector = encode_encoded_polyvec2_from_digest(common::as_bytes(label));
    return MessageBuilder()
        .bytes(1, MessageBuilder().varint(2, 2).bytes(10, key).varint(11, 768))
        .bytes(2, proto_wire::encode_asset_id(fee_asset))
        .varint(3, amount)
        .bytes(4, vector)
        .bytes(10, proto_wire::encode_bytes_value(vector));
  }
  // Fields up to the fee block; `tail` appends the rest.
  Bytes request(const std::function<void(MessageBuilder&)>& tail = {}) const {
    // The tail is written last, which is what lets it override singular fields. Repeated fields in
    // it add to the ones here: one more field 11 makes two rings for one input.
    MessageBuilder b;
    b.varint(1, 1).varint(2, 7).varint(3, 19).bytes(4, proto_wire::encode_asset_id(asset(0xC0))).varint(5, 0x1122);
    b.bytes(10, input(1000)).bytes(11, ring).bytes(20, output(600, "out0")).bytes(20, output(390, "out1"));
    // The 99 differs from the fee block's 10 so that a test can tell which of the two fees was
    // used.
    b.varint(21, 99).bytes(22, proto_wire::encode_asset_id(fee_asset));
    b.bytes(23, proto_wire::encode_fee_block(10, {}, true));
    b.bytes(30, Bytes{'m', 'e', 'm', 'o'}).bytes(32, Bytes(32, 0xAC)).bytes(40, MessageBuilder().varint(1, 1).varint(2, 64).varint(7, 1));
    // An empty std::function converts to false, so the default argument adds nothing.
    if (tail) tail(b);
    return b.build();
  }
};

// Gives each field its own value, so a value stored in the wrong place fails a comparison. The
// decoder does not check the balance, so the stray fee of 99 does no harm.
TEST(TransferProofRequest, DecodesEveryField) {
  const RequestParts p;
  auto view = decode_transfer_proof_request(p.request());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->version, 1u);
  EXPECT_EQ(view->network_id, 7u);
  EXPECT_EQ(view->parameter_set, 19u);
  EXPECT_EQ(view->crs_id, asset(0xC0));
  EXPECT_EQ(view->statement_word, 0x1122u);
  EXPECT_EQ(view->fee, 99u);
  EXPECT_EQ(view->fee_block_fee, 10u);
  EXPECT_EQ(view->effective_fee(), 10u);  // the fee block's amount wins over field 21
  EXPECT_TRUE(view->fee_block_flag);
  EXPECT_EQ(view->fee_block, proto_wire::encode_fee_block(10, {}, true));
  EXPECT_EQ(view->asset_id, p.fee_asset);
  EXPECT_EQ(view->extra_public_data, (Bytes{'m', 'e', 'm', 'o'}));
  EXPECT_EQ(view->action_id, Bytes(32, 0xAC));
  EXPECT_EQ(view->proof_system, 1u);
  EXPECT_EQ(view->ring_size, 64u);
  EXPECT_TRUE(view->require_ml_kem_notes);

  ASSERT_EQ(view->inputs.size(), 1u);
  const auto& in = view->inputs[0];
  EXPECT_EQ(in.asset_id, p.fee_asset);
  EXPECT_EQ(in.amount, 1000u);
  EXPECT_EQ(in.real_index, kRealIndex);
  EXPECT_EQ(in.note_commitment, p.input_commitment);
  // Copied into plain bytes because the secret is held in a wiping buffer of another type.
  EXPECT_EQ(Bytes(in.spend_secret.begin(), in.spend_secret.end()), p.secret);
  EXPECT_EQ(in.witness_seeds.size(), 64u);
  EXPECT_EQ(view->input_amounts, (std::vector<std::uint64_t>{1000}));
  ASSERT_EQ(view->rings.size(), 1u);
  EXPECT_EQ(view->rings[0].set_bytes, p.ring);
  EXPECT_EQ(view->rings[0].members.size(), 64u);

  ASSERT_EQ(view->outputs.size(), 2u);
  EXPECT_EQ(view->output_amounts, (std::vector<std::uint64_t>{600, 390}));
  EXPECT_EQ(view->outputs_with_key, 2u);
  // The second output is inspected because it also proves order: its vector comes from the label
  // out1, not out0.
  const auto& out = view->outputs[1];
  EXPECT_EQ(out.recipient_key, p.key);
  // The recipient record's bytes, then the binding bytes: reading them as a vector finds the two
  // polynomials of the binding.
  const Bytes recipient = MessageBuilder().varint(2, 2).bytes(10, p.key).varint(11, 768);
  Bytes destination = recipient;
  const Bytes vector = encode_encoded_polyvec2_from_digest(common::as_bytes("out1"));
  destination.insert(destination.end(), vector.begin(), vector.end());
  EXPECT_EQ(out.destination_bytes, destination);
  EXPECT_EQ(decode_encoded_polyvec2_to_core(out.destination_bytes), decode_encoded_polyvec2_to_core(vector));
  EXPECT_EQ(out.commitment, proto_wire::encode_bytes_value(vector));
}

// Repeated singular fields: the last occurrence decides, prover options start afresh each time, a
// later spent note replaces the earlier one whole, and a later recipient record's missing key
// counts.
TEST(TransferProofRequest, LastOccurrenceWins) {
  const RequestParts p;
  auto view = decode_transfer_proof_request(p.request([&](MessageBuilder& b) {
    // Three overrides: new extra data, options holding only a proof system, and an empty fee asset
    // that must clear the earlier one.
    b.bytes(30, Bytes{'x'}).bytes(40, MessageBuilder().varint(1, 100)).bytes(22, Bytes{});
    b.bytes(23, proto_wire::encode_bytes_value(Bytes{}));  // a fee block without an amount
    b.bytes(1, Bytes{5});                                   // field 1 as bytes: skipped, version stays 1
  }));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->version, 1u);
  EXPECT_EQ(view->extra_public_data, Bytes{'x'});
  EXPECT_EQ(view->proof_system, 100u);
  EXPECT_FALSE(view->ring_size);
  EXPECT_FALSE(view->require_ml_kem_notes);
  EXPECT_FALSE(view->asset_id);          // an empty Fixed32Value: absent
  EXPECT_FALSE(view->fee_block_fee);     // the later fee block carries none
  EXPECT_EQ(view->effective_fee(), 99u);  // so field 21 counts

  // raw() puts the fields of a finished message straight into the new one, so the appended field 1
  // becomes a second occurrence inside the same input. The output below is built the same way.
  const Bytes input = MessageBuilder().raw(p.input(1000)).bytes(1, MessageBuilder().varint(3, 7));
  const Bytes output = MessageBuilder().raw(p.output(600, "o")).bytes(1, MessageBuilder().varint(2, 2));
  // This request leaves out version, parameter set, rings and options. Their defaults pass
  // validate_shape, and since no ML-KEM notes are required, the output that lost its key is
  // accepted.
  auto replaced = decode_transfer_proof_request(MessageBuilder().bytes(10, input).bytes(20, output).build());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->inputs[0].amount, 7u);
  EXPECT_EQ(replaced->inputs[0].asset_id, Value32{});  // absent in the later note: zero
  EXPECT_FALSE(replaced->inputs[0].note_commitment);
  EXPECT_FALSE(replaced->outputs[0].recipient_key);
  // The first recipient record did carry a key, so a count taken record by record would give 1
  // here.
  EXPECT_EQ(replaced->outputs_with_key, 0u);
}

// Field 5 of a destination: one memo per output in output order (empty when absent), the last
// occurrence deciding, kept out of the destination bytes; at most 16384 bytes.
TEST(TransferProofRequest, NoteMemoOfEachOutput) {
  const RequestParts p;
  // Builds a request whose first output has two memos, the short one first, so the result also
  // shows that the later one replaces it. The second output has none.
  const auto with_memos = [&](const Bytes& memo0) {
    MessageBuilder output0;
    output0.raw(p.output(600, "out0")).bytes(5, Bytes{'o', 'l', 'd'}).bytes(5, memo0);
    return MessageBuilder().bytes(10, p.input(990)).bytes(20, output0.build()).bytes(20, p.output(390, "out1")).build();
  };
  const Bytes largest(kMaxNoteMemoBytes, 0x6D);
  auto view = decode_transfer_proof_request(with_memos(largest));
  ASSERT_TRUE(view) << view.error();
  // One entry for each output, even without a memo; otherwise the memo index would drift from the
  // output index.
  ASSERT_EQ(view->note_memos.size(), 2u);
  EXPECT_EQ(Bytes(view->note_memos[0].begin(), view->note_memos[0].end()), largest);
  EXPECT_TRUE(view->note_memos[1].empty());
  const auto plain = decode_transfer_proof_request(p.request());
  ASSERT_TRUE(plain);
  // The base request has the same first output without a memo, so equal destination bytes show
  // that the memo stayed out of them.
  EXPECT_EQ(view->outputs[0].destination_bytes, plain->outputs[0].destination_bytes);

  // One byte past the limit: 16385 is refused where 16384 passed above.
  Bytes too_long = largest;
  too_long.push_back(0x6D);
  EXPECT_EQ(error_of(decode_transfer_proof_request(with_memos(too_long))), MUROK_MP_ERR_DOMAIN);
}

// Each row has one intended cause and the exact code expected. Rows built on the full request
// reach the check they name because everything before the tail is valid; rows built from scratch
// fail inside a reader, before missing outputs could matter.
TEST(TransferProofRequest, RefusalsAndTheirCodes) {
  const RequestParts p;
  const Bytes no_amount_note = MessageBuilder().bytes(2, proto_wire::encode_asset_id(p.fee_asset));
  // A commitment message whose field 1 is present but empty; it is refused both in a spent note
  // and as a ring member.
  const Bytes bad_commitment = MessageBuilder().bytes(1, Bytes{});
  // Made without a spent commitment, so the fixture's commitment is not at the claimed index.
  const auto other_ring = encode_ring_commitment_set_from_seed(common::as_bytes("ring"), false, 0, std::nullopt);
  // Repeats one commitment, which makes a ring of any size whose members all match the fixture
  // input.
  const auto ring_of = [&](std::size_t members) {
    MessageBuilder b;
    for (std::size_t i = 0; i < members; ++i) b.bytes(1, p.input_commitment);
    return b.build();
  };
  // The raw tails are hand-made tags, number times 8 plus wire type. 0x00 is field 0. 0xF2 0x01 is
  // 242 = 30 * 8 + 2, field 30 as bytes, whose length says 5 while one byte follows. 0x0B is 1 * 8
  // + 3, the start of a group. In the fee block row, 0x08 is field 1 as a varint with no value
  // after it.
  const struct {
    const char* name;
    Bytes request;
    MurokErrorCode code;
  } rows[] = {
      {"empty request", {}, MUROK_MP_ERR_INVALID_ARG},
      {"only unknown fields: no input", MessageBuilder().varint(99, 1), MUROK_MP_ERR_INVALID_ARG},
      {"field number 0", p.request([](auto& b) { b.raw(Bytes{0x00, 0x01}); }), MUROK_MP_ERR_DECODE_FAILED},
      {"truncated length", p.request([](auto& b) { b.raw(Bytes{0xF2, 0x01, 0x05, 0x00}); }), MUROK_MP_ERR_DECODE_FAILED},
      {"group wire type", p.request([](auto& b) { b.raw(Bytes{0x0B}); }), MUROK_MP_ERR_DECODE_FAILED},
      {"spent note without amount", MessageBuilder().bytes(10, MessageBuilder().bytes(1, no_amount_note)),
       MUROK_MP_ERR_INVALID_ARG},
      {"empty input message", MessageBuilder().bytes(10, Bytes{}), MUROK_MP_ERR_INVALID_ARG},
      {"malformed spent-note commitment",
       MessageBuilder().bytes(10, MessageBuilder().bytes(1, MessageBuilder().varint(3, 1).bytes(4, bad_commitment))),
       MUROK_MP_ERR_DOMAIN},
      {"secret vector with a 899-byte polynomial",
       MessageBuilder().bytes(10, MessageBuilder()
                                      .bytes(1, p.spent_note(1))
                                      .bytes(2, MessageBuilder().bytes(2, MessageBuilder().bytes(
                                                                              1, MessageBuilder().varint(1, 1).bytes(
                                                                                     3, Bytes(899, 0)))))),
       MUROK_MP_ERR_INVALID_ARG},
      {"destination without amount", p.request([&](auto& b) { b.bytes(20, MessageBuilder().bytes(4, p.secret)); }),
       MUROK_MP_ERR_INVALID_ARG},
      {"1183-byte recipient key",
       p.request([&](auto& b) {
         // This output also lacks a commitment, but the key length is refused while reading,
         // before validate_shape runs.
         b.bytes(20, MessageBuilder().bytes(1, MessageBuilder().bytes(10, Bytes(1183, 1))).varint(3, 1));
       }),
       MUROK_MP_ERR_DOMAIN},
      {"31-byte CRS id", p.request([](auto& b) { b.bytes(4, MessageBuilder().bytes(1, Bytes(31, 0))); }),
       MUROK_MP_ERR_DOMAIN},
      {"33-byte fee asset", p.request([](auto& b) { b.bytes(22, MessageBuilder().bytes(1, Bytes(33, 0))); }),
       MUROK_MP_ERR_DOMAIN},
      {"fee block with a truncated field", p.request([](auto& b) { b.bytes(23, Bytes{0x08}); }),
       MUROK_MP_ERR_DECODE_FAILED},
      {"ring member that is no commitment", p.request([&](auto& b) { b.bytes(11, MessageBuilder().bytes(1, bad_commitment)); }),
       MUROK_MP_ERR_DOMAIN},
      // validate_shape, step by step
      {"version 2", p.request([](auto& b) { b.varint(1, 2); }), MUROK_MP_ERR_DOMAIN},
      {"parameter set 2", p.request([](auto& b) { b.varint(3, 2); }), MUROK_MP_ERR_DOMAIN},
      {"two rings for one input", p.request([&](auto& b) { b.bytes(11, p.ring); }), MUROK_MP_ERR_DOMAIN},
      {"ring size 63", p.request([](auto& b) { b.bytes(40, MessageBuilder().varint(2, 63)); }), MUROK_MP_ERR_DOMAIN},
      {"65-byte action id", p.request([](auto& b) { b.bytes(32, Bytes(65, 0)); }), MUROK_MP_ERR_DOMAIN},
      {"16385 bytes of extra data", p.request([](auto& b) { b.bytes(30, Bytes(16385, 0)); }), MUROK_MP_ERR_DOMAIN},
      {"keyless output while ML-KEM notes are required",
       p.request([&](auto& b) { b.bytes(20, MessageBuilder().varint(3, 1).bytes(10, p.input_commitment)); }),
       MUROK_MP_ERR_INVALID_ARG},
      {"output without commitment",
       p.request([&](auto& b) {
         // It carries a full key, so the ML-KEM rule is met and the missing commitment is what
         // gets it refused.
         b.bytes(20, MessageBuilder().bytes(1, MessageBuilder().bytes(10, p.key)).varint(3, 1));
       }),
       MUROK_MP_ERR_INVALID_ARG},
  };
  for (const auto& row : rows) {
    auto view = decode_transfer_proof_request(row.request);
    // Must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(view) << row.name;
    EXPECT_EQ(view.error(), row.code) << row.name;
  }

  // The ring checks on their own: each input against its ring.
  const auto with_ring = [&](const Bytes& ring, std::uint64_t index) {
    // Only the ring and the index vary. The output has a commitment but no key, which passes
    // because this request has no options that demand one.
    MessageBuilder input;
    input.bytes(1, p.spent_note(1000)).varint(3, index);
    return decode_transfer_proof_request(MessageBuilder()
                                             .bytes(10, input)
                                             .bytes(11, ring)
                                             .bytes(20, MessageBuilder().varint(3, 1000).bytes(10, p.input_commitment))
                                             .build());
  };
  EXPECT_TRUE(with_ring(p.ring, kRealIndex));
  // The index is in range but the member there is another commitment, so the code is -2 and not
  // -4.
  EXPECT_EQ(error_of(with_ring(other_ring, kRealIndex)), MUROK_MP_ERR_INVALID_PROOF);
  // Right ring, wrong place: the commitment sits at 5 and the input claims 6.
  EXPECT_EQ(error_of(with_ring(p.ring, kRealIndex + 1)), MUROK_MP_ERR_INVALID_PROOF);
  // 64 is the first index out of range; it is refused before any member is looked up.
  EXPECT_EQ(error_of(with_ring(p.ring, 64)), MUROK_MP_ERR_DOMAIN);
  // 63 and 65 members bracket the one accepted size. Index 0 would match in both, so the size
  // alone decides.
  EXPECT_EQ(error_of(with_ring(ring_of(63), 0)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(with_ring(ring_of(65), 0)), MUROK_MP_ERR_DOMAIN);
  // The highest valid index, and proof that duplicate members are no obstacle.
  EXPECT_TRUE(with_ring(ring_of(64), 63));
}

// Ring size 64 without a ring passes the shape checks (the production preflight refuses it).
TEST(TransferProofRequest, RingSizeWithoutRingPasses) {
  // The ring size option is checked only for its value, 0 or 64, and is not compared with the
  // rings present.
  const RequestParts p;
  const Bytes request = MessageBuilder()
                            .bytes(10, p.input(1000))
                            .bytes(20, p.output(1000, "o"))
                            .bytes(40, MessageBuilder().varint(2, 64));
  auto view = decode_transfer_proof_request(request);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->rings.empty());
  // The artifact shape accepts zero rings as well as one full ring.
  EXPECT_EQ(validate_transfer_request_shape_v12(*view), MUROK_OK);
}

TEST(TransferProofRequest, SingleInputShape) {
  const RequestParts p;
  auto base = decode_transfer_proof_request(p.request());
  ASSERT_TRUE(base);
  EXPECT_EQ(validate_transfer_request_shape_v12(*base), MUROK_OK);

  // Two inputs need two rings to pass decoding. The same ring serves twice because both inputs
  // claim index 5 with the same commitment. The request no longer balances, which decoding does
  // not check.
  auto two_inputs = decode_transfer_proof_request(p.request([&](auto& b) { b.bytes(10, p.input(1)).bytes(11, p.ring); }));
  ASSERT_TRUE(two_inputs) << two_inputs.error();
  // Valid in general but not for artifact building, which wants exactly one input amount.
  EXPECT_EQ(validate_transfer_request_shape_v12(*two_inputs), MUROK_MP_ERR_INVALID_ARG);

  // Edited after decoding to reach states the decoder refuses or cannot produce; each case starts
  // from a new copy of the base.
  TransferProofRequestView view = *base;
  view.outputs.clear();
  view.output_amounts.clear();
  EXPECT_EQ(validate_transfer_request_shape_v12(view), MUROK_MP_ERR_INVALID_ARG);
  view = *base;
  view.inputs.push_back(view.inputs[0]);  // two decoded inputs behind one amount
  EXPECT_EQ(validate_transfer_request_shape_v12(view), MUROK_MP_ERR_DOMAIN);
  view = *base;
  // Leaves 63 members, so the ring is present but not full.
  view.rings[0].members.pop_back();
  EXPECT_EQ(validate_transfer_request_shape_v12(view), MUROK_MP_ERR_DOMAIN);
}

TEST(TransferProofRequest, Conservation) {
  const auto x = asset(0x0A);
  const auto y = asset(0x0B);
  // Fills records and amounts together, as decoding does: the total is summed from the amount
  // lists, while the per-asset check needs the asset ids held in the records.
  const auto request = [](std::vector<std::pair<Value32, std::uint64_t>> ins,
                          std::vector<std::pair<Value32, std::uint64_t>> outs, std::uint64_t fee,
                          std::optional<Value32> fee_asset) {
    TransferProofRequestView r;
    for (auto [a, v] : ins) {
      r.inputs.push_back({.asset_id = a, .amount = v});
      r.input_amounts.push_back(v);
    }
    for (auto [a, v] : outs) {
      r.outputs.push_back({.asset_id = a, .amount = v});
      r.output_amounts.push_back(v);
    }
    // No fee block is set, so this value is the effective fee.
    r.fee = fee;
    r.asset_id = fee_asset;
    return r;
  };
  const std::uint64_t max = UINT64_MAX;
  // First row: 5 + 10 = 12 + 3. With no fee asset, the same fee falls under the zero id, so X is 3
  // over and the zero asset 3 short. In the third row both sides come to 2^65 - 2. The fourth has
  // 100 against 90 + 9. The last has 15 on both sides, but X and Y are each off by 5.
  const struct {
    const char* name;
    TransferProofRequestView request;
    bool total, per_asset;
  } rows[] = {
      {"balanced in one asset", request({{x, 5}, {x, 10}}, {{x, 12}}, 3, x), true, true},
      {"fee charged to the zero asset", request({{x, 5}, {x, 10}}, {{x, 12}}, 3, std::nullopt), true, false},
      {"totals above 64 bits", request({{x, max}, {x, max}}, {{x, max}, {x, max - 5}}, 5, x), true, true},
      {"one short", request({{x, 100}}, {{x, 90}}, 9, x), false, false},
      {"balanced totals, assets swapped", request({{x, 10}, {y, 5}}, {{x, 5}, {y, 10}}, 0, x), true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(verify_total_conservation(row.request), row.total) << row.name;
    EXPECT_EQ(verify_per_asset_conservation(row.request), row.per_asset) << row.name;
  }
}

// Checks the carries by value and passes each witness to the limb verifier, so that the builder
// and the verifier are shown to agree.
TEST(TransferProofRequest, CarryWitness) {
  using proofs::native::verify_limb_conservation_1in_2out_fee;
  // Every amount below 2^22: no carries.
  auto small = build_carry_witness_1in_2out(1000, 600, 390, 10);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->c0, 0u);
  EXPECT_EQ(small->c1, 0u);
  EXPECT_EQ(small->c2, 0u);
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(*small), MUROK_OK);

  // Low limbs that overflow into limb 1, and limb 1 into limb 2.
  const std::uint64_t r = std::uint64_t{1} << 22;
  // In limbs of 22 bits, low first, o0 is (r - 1, r - 1, 0) and o1 is (1, 1, 0). The low limbs add
  // to r, which leaves 0 and carries 1. The middle ones add to r + 1 with that carry, which leaves
  // 1 and carries 1 again.
  const std::uint64_t o0 = (r - 1) + (r - 1) * r, o1 = 1 + r * 1, fee = 0;
  auto carried = build_carry_witness_1in_2out(o0 + o1 + fee, o0, o1, fee);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->c0, 1u);
  EXPECT_EQ(carried->c1, 1u);
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(*carried), MUROK_OK);
  // The total is exactly 2^64 - 1, the largest that fits, so the overflow test must not fire.
  auto largest = build_carry_witness_1in_2out(UINT64_MAX, UINT64_MAX - 2, 1, 1);
  ASSERT_TRUE(largest);
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(*largest), MUROK_OK);

  EXPECT_FALSE(build_carry_witness_1in_2out(1000, 600, 390, 9));           // does not balance
  // Here the second addition wraps: 2^64 - 1 + 6 gives 5, equal to the input. In the next case the
  // first addition, output0 plus fee, wraps to 0. Together they cover both overflow tests.
  EXPECT_FALSE(build_carry_witness_1in_2out(5, UINT64_MAX, 6, 0));         // wraps to the input
  EXPECT_FALSE(build_carry_witness_1in_2out(0, UINT64_MAX, 0, 1));         // wraps to zero
}

}  // namespace
}  // namespace murok::codec
