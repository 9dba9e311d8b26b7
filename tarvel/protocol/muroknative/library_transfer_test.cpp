// A private transfer through the shared library exactly as the program drives it: the start-up
// sequence, a wallet-shaped request into murok_transfer_proof_gen, the artifact read by the chain's
// own reader (which accepts only the canonical form), verified through murok_verify_transfer_tx
// with the program's request, and each note opened by its receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "murokcore/ffi/wallet_request_test_support.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/protocol/muroknative/verify_request.h"

namespace tarvel::muroknative {
namespace {

using murok_test::Bytes;

struct LibraryAnswer {
  std::int32_t code = 0;
  Bytes bytes;
};

template <typename Call>
LibraryAnswer call_library(Call&& call) {
  MurokByteBuffer out{};
  LibraryAnswer answer;
  answer.code = call(&out);
  answer.bytes.assign(out.ptr, out.ptr + out.len);
  murok_free_byte_buffer(&out);
  return answer;
}

// The last length-delimited field `number` of a message, and the last varint field `number`.
Bytes bytes_field(common::ByteSpan message, std::uint32_t number) {
  Bytes value;
  EXPECT_TRUE(for_each_proto_field(message, ProtoForm::kCanonical, [&](const ProtoField& f) -> common::Status {
    if (f.num == number && f.wire == WireType::kBytes) value.assign(f.bytes.begin(), f.bytes.end());
    return {};
  }));
  return value;
}
std::uint64_t varint_field(common::ByteSpan message, std::uint32_t number) {
  std::uint64_t value = 0;
  EXPECT_TRUE(for_each_proto_field(message, ProtoForm::kCanonical, [&](const ProtoField& f) -> common::Status {
    if (f.num == number && f.wire == WireType::kVarint) value = f.u;
    return {};
  }));
  return value;
}

// The start-up sequence of the program: global init, InitConfig with the production profile, the
// CRS, runtime mode 100.
void bind_consensus_configuration(const murok_test::CrsChoice& crs) {
  ASSERT_EQ(murok_global_init(), MUROK_OK);
  const Bytes init = murok_test::ProtoWriter()
                         .varint(1, 1)
                         .varint(2, crs.network_id)
                         .varint(3, crs.parameter_set)
                         .bytes(4, Bytes{'p', 'q', 'p', 'r', 'o', 'd'});
  ASSERT_EQ(call_library([&](MurokByteBuffer* out) { return murok_init(init.data(), init.size(), out); }).code, MUROK_OK);
  const Bytes config = murok_test::crs_config(crs);
  ASSERT_EQ(call_library([&](MurokByteBuffer* out) { return murok_load_crs(config.data(), config.size(), out); }).code,
            MUROK_OK);
  ASSERT_EQ(murok_set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD), MUROK_OK);
}

TEST(LibraryTransfer, GeneratedArtifactIsReadByTheChainVerifiedAndOpened) {
  // Input 250000 to two receivers, fee 1500 in the wallet's fee block.
  // Each output carries its spend witness as note memo, as the wallet sends it.
  murok_test::WalletTransfer wallet =
      murok_test::make_wallet_transfer(0x7a11e7, murok_test::recipient_keys(), 250000, {150000, 98500});
  std::mt19937_64 rng(0x7a11e7);
  for (std::size_t k = 0; k < 2; ++k) {
    wallet.outputs[k].note_memo = wallet.witness_memo(k, murok_test::spend_witness(rng));
  }
  bind_consensus_configuration(wallet.crs);
  const Bytes request = wallet.request();

  const LibraryAnswer generated = call_library(
      [&](MurokByteBuffer* out) { return murok_transfer_proof_gen(request.data(), request.size(), out); });
  ASSERT_EQ(generated.code, MUROK_OK) << std::string(generated.bytes.begin(), generated.bytes.end());
  EXPECT_EQ(varint_field(generated.bytes, 1), 1u);
  const Bytes text = bytes_field(generated.bytes, 2);
  EXPECT_EQ(std::string(text.begin(), text.end()), "native v6 transfer artifact generated");
  const Bytes artifact = bytes_field(generated.bytes, 10);

  // The chain's reader takes the library's bytes as they are: canonical, and reassembled from its
  // summary to exactly the same bytes.
  const auto summary = parse_murok_artifact_summary(artifact);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->network_id, wallet.crs.network_id);
  EXPECT_EQ(summary->parameter_set, wallet.crs.parameter_set);
  EXPECT_TRUE(summary->has_crs_id);
  EXPECT_TRUE(std::ranges::equal(summary->crs_id, wallet.crs.crs_id));
  EXPECT_EQ(summary->header_value5, wallet.statement_word);
  EXPECT_EQ(summary->input_count, 1u);
  EXPECT_EQ(summary->output_count, 2u);
  EXPECT_EQ(summary->fee, wallet.fee);
  EXPECT_EQ(summary->fee_block_amount, wallet.fee);
  EXPECT_EQ(summary->input_rings_raw, std::vector<Bytes>{wallet.ring_set()});
  ASSERT_EQ(summary->outputs.size(), 2u);
  common::ByteWriter reassembled;
  reassembled.bytes(build_murok_artifact_public_preimage(*summary));
  write_proto_bytes_field(reassembled, kArtifactCompactProof, summary->compact_proof);
  write_proto_bytes_field(reassembled, kArtifactDigest, summary->artifact_digest);
  EXPECT_EQ(reassembled.take(), artifact);

  // Verified with the request the program writes, and answered as the program reads it.
  const Bytes verify = build_murok_verify_transfer_request(artifact, {}, *summary);
  const LibraryAnswer verified = call_library(
      [&](MurokByteBuffer* out) { return murok_verify_transfer_tx(verify.data(), verify.size(), out); });
  EXPECT_EQ(verified.code, MUROK_OK);
  const auto response = parse_murok_verify_transfer_response(verified.bytes);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 1u);
  EXPECT_TRUE(response->valid);
  EXPECT_EQ(response->message, "artifact is valid under the wired Murok-native transfer verifier");
  EXPECT_EQ(murok_transfer_proof_verify_v6(verify.data(), verify.size()), MUROK_OK);

  // Each receiver opens its own note with its key and finds the artifact's extra data followed by
  // its memo at the end of the payload; the other receiver's key does not open it.
  for (std::size_t k = 0; k < 2; ++k) {
    const Bytes& note = summary->outputs[k].ecdh_info;
    const Bytes kem = bytes_field(note, 7), sealed = bytes_field(note, 8), context = bytes_field(note, 9);
    const auto open_with = [&](const murok_test::RecipientKey& key) {
      return call_library([&](MurokByteBuffer* out) {
        return murok_decrypt_note_ml_kem_768_aead_v1(key.secret_seed.data(), key.secret_seed.size(), kem.data(),
                                                     kem.size(), sealed.data(), sealed.size(), context.data(),
                                                     context.size(), out);
      });
    };
    const std::size_t receiver = wallet.outputs[k].recipient;
    const LibraryAnswer opened = open_with(wallet.recipients[receiver]);
    EXPECT_EQ(opened.code, MUROK_OK) << k;
    Bytes tail = summary->extra_public_data;
    tail.insert(tail.end(), wallet.outputs[k].note_memo.begin(), wallet.outputs[k].note_memo.end());
    ASSERT_GE(opened.bytes.size(), tail.size()) << k;
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), opened.bytes.end() - std::ptrdiff_t(tail.size()))) << k;
    EXPECT_EQ(open_with(wallet.recipients[1 - receiver]).code, MUROK_MP_ERR_DOMAIN) << k;
  }

  // The fixed-buffer entry with one byte too little room: -5, the length told, nothing written.
  Bytes area(generated.bytes.size() - 1, 0xEE);
  std::uint64_t length = 0;
  int context_marker = 0;
  EXPECT_EQ(murok_transfer_proof_gen_v6(&context_marker, request.data(), request.size(), area.data(), area.size(),
                                        &length),
            MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(length, generated.bytes.size());
  EXPECT_TRUE(std::ranges::all_of(area, [](std::uint8_t b) { return b == 0xEE; }));

  // Without a fee block in the request the library writes its own, which the chain must read too;
  // this time through the fixed-buffer entry, into an area of exactly the response's size.
  murok_test::WalletTransfer fee_field_only = wallet;
  fee_field_only.with_fee_block = false;
  const Bytes plain_request = fee_field_only.request();
  Bytes plain(generated.bytes.size() + 16);  // room to spare
  std::uint64_t plain_length = 0;
  ASSERT_EQ(murok_transfer_proof_gen_v6(&context_marker, plain_request.data(), plain_request.size(), plain.data(),
                                        plain.size(), &plain_length),
            MUROK_OK);
  plain.resize(plain_length);
  const auto plain_summary = parse_murok_artifact_summary(bytes_field(plain, 10));
  ASSERT_TRUE(plain_summary) << plain_summary.error().message();
  EXPECT_TRUE(plain_summary->has_fee_block);
  EXPECT_EQ(plain_summary->fee_block_amount, wallet.fee);
}

}  // namespace
}  // namespace tarvel::muroknative
