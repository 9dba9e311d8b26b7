/*
 * Checks the byte layout of the transfer request, its destinations and alignment data, and how the
 * prover's answer is read back. Expected bytes come from two places: generated vectors for the
 * constants and digests, and messages built by hand, then taken apart again with
 * parse_proto_fields. Parsed fields are picked by position, so the checks of field numbers tell
 * which index means which field. The response tests share one coinbase artifact, made on first use
 * and wrapped in differing status and message fields.
 */
#include "tarvel/wallet/builder/transfer_request.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// Known answers of scripts/gen_wallet_builder_vectors.py.
const boost::json::object& vectors() { return testing::testdata_json("builder_vectors.json"); }
std::string vector_text(std::string_view key) { return testing::text_of(vectors().at(key)); }
std::string sha_hex(common::ByteSpan bytes) { return common::to_hex(primitives::sha256(bytes)); }

// Lists field numbers in parsed order with repeats kept, which is what lets the tests check order
// and repetition. The parse result is dereferenced unchecked, so the message must be readable.
std::vector<std::uint64_t> field_numbers(common::ByteSpan message) {
  std::vector<std::uint64_t> numbers;
  const auto fields = parse_proto_fields(message);
  for (const ProtoField& f : *fields) numbers.push_back(f.num);
  return numbers;
}

TEST(TransferRequest, KnownAnswers) {
  EXPECT_EQ(common::to_hex(murokconsensus::build_murok_consensus_init_config()), vector_text("init_config"));
  EXPECT_EQ(common::to_hex(murokconsensus::build_murok_consensus_crs_config(murokconsensus::default_murok_crs_id())),
            vector_text("crs_config"));
  EXPECT_EQ(common::to_hex(build_prover_options()), vector_text("prover_options"));
  EXPECT_EQ(common::to_hex(murokconsensus::native_asset_id()), vector_text("native_asset_id"));
  EXPECT_EQ(common::to_hex(murokconsensus::default_murok_crs_id()), vector_text("crs_id"));
  EXPECT_EQ(common::to_hex(wallet_transfer_action_id()), vector_text("action_id"));

  const common::Bytes zero_fee = build_transfer_fee_block(0, murokconsensus::native_asset_id());
  EXPECT_EQ(zero_fee.size(), static_cast<std::size_t>(vectors().at("zero_fee_block_length").as_int64()));
  EXPECT_EQ(sha_hex(zero_fee), vector_text("zero_fee_block_sha256"));
  // 08 is the tag of field 1 as a varint and 00 its value, so a fee of zero still takes up two
  // bytes.
  EXPECT_EQ(common::to_hex(common::ByteSpan(zero_fee).first(2)), "0800");  // the zero fee is written

  // The fixed draft of the generator: input 7 at ring position 5 of 1000..1063, two outputs, fee 1234.
  ResolvedInput input{.output = testing::v3_output(7, 1)};
  // The pattern must match the generator's, because the digest covers these bytes. It starts at 3,
  // reaches 250 at i = 247 and wraps to 0 at i = 248.
  for (std::size_t i = 0; i < input.output.murok_raw_commitment.size(); ++i) {
    input.output.murok_raw_commitment[i] = std::uint8_t((3 + i) % 251);
  }
  // Position 5 holds the input's own gidx 7 in place of 1005, so the members run 1000 to 1004, 7,
  // 1006 to 1063. real_index below has to name that same slot.
  for (std::uint64_t i = 0; i < 64; ++i) input.ring.members.push_back(i == 5 ? 7 : 1000 + i);
  input.ring.real_index = 5;
  const Hash32 digest = alignment_digest(std::span(&input, 1), 2, 1234, murokconsensus::native_asset_id(),
                                         murokconsensus::default_murok_crs_id(), wallet_transfer_action_id());
  const common::Bytes alignment = cr5o_transcript_alignment_extra_data(murokconsensus::default_murok_crs_id(), digest);
  EXPECT_EQ(alignment.size(), 272u);
  EXPECT_EQ(common::to_hex(alignment), vector_text("alignment_data"));
}

TEST(TransferRequest, FieldsComeInTheFixedOrder) {
  const testing::WalletKeys keys = testing::wallet_keys(5);
  // M as the library writes it: a Commitment whose field 1 is the 1816-byte vector.
  common::Bytes vector(1816, 0x5A);
  common::Bytes m;
  // The wrapping adds a tag byte and a two-byte length, making M 1819 bytes. Field 10 must carry
  // those 1819 bytes, while field 4 takes just the 1816 inside.
  proto_append_bytes_field(m, 1, vector);
  const DestinationSecrets secrets{common::WipedBytes(2064, 1), common::WipedBytes(32, 2), common::WipedBytes(32, 3), m};
  auto destination = build_transfer_destination({.amount = 900, .mlkem_public_key = keys.public_key},
                                                murokconsensus::native_asset_id(), secrets);
  ASSERT_TRUE(destination) << destination.error().message();
  const auto fields = *parse_proto_fields(*destination);
  // Stops the test on a mismatch, since the lines below index by position: fields[3] is field 4,
  // and fields[5] is field 10.
  ASSERT_EQ(field_numbers(*destination), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 10}));
  const common::Bytes key_message = recipient_key_message(keys.public_key);
  // 1192 is 2 bytes for the first field, 3 of tag and length, the 1184-byte ML-KEM-768 key, and 3
  // for the value 768.
  EXPECT_EQ(key_message.size(), 1192u);
  EXPECT_EQ(fields[0].bytes, key_message);
  EXPECT_EQ(fields[2].u, 900u);
  // Field 4: the key message, then the vector of M verbatim.
  ASSERT_EQ(fields[3].bytes.size(), 1192u + 1816u);
  EXPECT_TRUE(std::equal(vector.begin(), vector.end(), fields[3].bytes.begin() + 1192));
  // Field 5: the destination binding, whose envelope carries the witness.
  ASSERT_EQ(fields[4].bytes.size(), 3350u);
  auto witness = decode_murok_v3_witness_envelope(fields[4].bytes);
  // Two conditions: decoding raised no error, and it did find a witness.
  ASSERT_TRUE(witness && *witness);
  EXPECT_EQ((*witness)->spend_secret, secrets.spend_secret);
  EXPECT_EQ(fields[5].bytes, m);
  // The bytes 10 01 are well-formed protobuf, field 2 with the value 1, so the refusal is for the
  // absent field 1 and not for a parse failure.
  EXPECT_EQ(error_of(build_transfer_destination({.mlkem_public_key = keys.public_key}, {},
                                                {.membership_commitment = {0x10, 1}}))
                .message(),
            "bad membership commitment");

  // The whole request: field 32 before 30; one destination per output; no witness in field 30.
  ResolvedInput input{.output = testing::v3_output(9, 5000)};
  for (std::uint64_t i = 0; i < 64; ++i) input.ring.members.push_back(100 + i);
  const std::vector<common::Bytes> ring(64, common::Bytes{0x0A, 0x01, 0x00});
  const std::vector<common::WipedBytes> destinations{*destination, *destination};
  const common::WipedBytes request = write_transfer_proof_gen_request(
      {.input = &input, .ring_commitments = ring, .destinations = destinations, .fee = 0, .output_count = 2});
  // Two destinations give two entries for field 20 and shift what follows by one. Hence index 9 is
  // field 21, index 12 is field 32 and index 13 is field 30; another output would move them again.
  EXPECT_EQ(field_numbers(request),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 10, 11, 20, 20, 21, 22, 23, 32, 30, 40}));
  const auto request_fields = *parse_proto_fields(request);
  EXPECT_EQ(request_fields[9].u, 0u);  // field 21, the zero fee
  EXPECT_EQ(field_numbers(request_fields[6].bytes), std::vector<std::uint64_t>(64, 1));
  const common::Bytes& alignment = request_fields[13].bytes;
  EXPECT_EQ(alignment.size(), 272u);
  // Searching for the first 16 bytes of the seed also finds a partial copy, which a search for the
  // whole seed would miss.
  EXPECT_FALSE(index_bytes(alignment, common::ByteSpan(input.output.murok_same_witness_seed).first(16)));
  // The input note's asset: the native asset for an all-zero id.
  const auto real_input = *parse_proto_fields(request_fields[5].bytes);
  const auto note = *parse_proto_fields(real_input[0].bytes);
  EXPECT_EQ(note[0].bytes, proto_bytes_value(murokconsensus::native_asset_id()));
}

// A real artifact to wrap into responses: a coinbase mint needs no prover.
const common::Bytes& mint_artifact() {
  // The static runs the mint once, so the responses and the expected value share the same bytes. A
  // failed mint is recorded as a test failure and yields empty bytes.
  static const common::Bytes artifact = [] {
    EXPECT_TRUE(murokffi::global_init());
    testing::SplitMixRandom random;
    auto built = build_coinbase_mint_artifact_v3(1000, testing::wallet_keys(1).public_key, 0, 1, 0, random);
    EXPECT_TRUE(built) << built.error().message();
    return built.value_or(common::Bytes{});
  }();
  return artifact;
}

// An absent status leaves field 1 out altogether. trailing_status adds a second status, 7, and a
// junk artifact after the real one; a reader that went on past the first field 10 would meet both.
common::Bytes response(std::optional<std::uint64_t> status, std::string_view message, bool artifact,
                       bool trailing_status = false) {
  common::Bytes out;
  if (status) proto_append_varint_field(out, 1, *status);
  if (!message.empty()) proto_append_bytes_field(out, 2, common::as_bytes(message));
  if (artifact) proto_append_bytes_field(out, 10, mint_artifact());
  if (trailing_status) {
    proto_append_varint_field(out, 1, 7);
    proto_append_bytes_field(out, 10, common::Bytes{1, 2, 3});
  }
  return out;
}

TEST(TransferRequest, ResponseReading) {
  // Status 2 is refused although an artifact follows, whereas status 15 without one is reported as
  // a missing artifact. In the bad artifact case, 52 01 00 is field 10 holding one zero byte,
  // which reads as a tag with field number 0. In the bad varint case, 80 promises another byte
  // that never comes.
  const struct {
    const char* name;
    common::Bytes bytes;
    std::string error;  // empty: the artifact comes back
  } cases[] = {
      {"status 1", response(1, "", true), ""},
      {"no status", response(std::nullopt, "", true), ""},
      {"later fields ignored", response(1, "ok", true, true), ""},
      {"status 2", response(2, "bad \"ring\"", true), R"(murok proof generation rejected: status=2 message="bad \"ring\"")"},
      {"no artifact", response(15, "nope", false), R"(murok proof generation returned no artifact: status=15 message="nope")"},
      {"empty", {}, R"(murok proof generation returned no artifact: status=0 message="")"},
      {"bad artifact", common::Bytes{0x08, 0x01, 0x52, 0x01, 0x00}, "bad protobuf field number"},
      {"bad varint", common::Bytes{0x08, 0x80}, "bad varint"},
  };
  for (const auto& c : cases) {
    auto artifact = parse_transfer_proof_gen_response(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(artifact) << c.name << ": " << artifact.error().message();
      EXPECT_EQ(*artifact, mint_artifact()) << c.name;
    } else {
      ASSERT_FALSE(artifact) << c.name;
      EXPECT_EQ(artifact.error().message(), c.error) << c.name;
    }
  }
}

TEST(TransferRequest, StatusDetail) {
  // Status 1 with no message still gives a detail here, although the response reader accepts 1 as
  // success. Unreadable bytes give an empty string and not an error, and a newline in the message
  // comes out escaped.
  const struct {
    common::Bytes bytes;
    std::string detail;
  } cases[] = {
      {{}, ""},
      {common::Bytes{0x08, 0x80}, ""},
      {response(0, "", false), ""},
      {response(1, "", false), "native_status=1 native_message=\"\""},
      {response(0, "ring\n", false), "native_status=0 native_message=\"ring\\n\""},
      {response(10, "decode", false), "native_status=10 native_message=\"decode\""},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_proof_status_detail(c.bytes), c.detail) << common::to_hex(c.bytes);
}

}  // namespace
}  // namespace tarvel::wallet
