// The generation and verification pipelines behind murok_transfer_proof_gen and
// murok_verify_transfer_tx: one real transfer, generated once for the whole binary, then the
// refusals of both pipelines, each reaching the check it names.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/secret.h"
#include "murokcore/codec/config_messages.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_responses.h"
#include "murokcore/ffi/transfer_generation.h"
#include "murokcore/ffi/transfer_verification.h"
#include "murokcore/ffi/wallet_request_test_support.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proofs/note_encryption.h"
#include "murokcore/proto_wire/message_builder.h"
#include "primitives/blake3.h"
#include "primitives/test_vectors.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;

constexpr std::string_view kGenerated = "native v6 transfer artifact generated";
constexpr std::string_view kValid = "artifact is valid under the wired Murok-native transfer verifier";
constexpr std::string_view kDecodeText = "failed to decode or validate TransferProofGenRequest";
constexpr std::string_view kPreflightText = "original pqprod policy rejected the transfer request";
constexpr std::string_view kBuildText = "failed to build original Murok pqprod native-lattice artifact";
constexpr std::string_view kNativeText = "native transfer proof verification failed";

CrsBinding binding_of(const murok_test::CrsChoice& crs) {
  const Bytes config = murok_test::crs_config(crs);
  const codec::CrsConfig decoded = codec::decode_crs_config(config).value();
  return {decoded.network_id, decoded.parameter_set, primitives::Blake3().update(config).finalize(),
          decoded.crs_id.value()};
}

// A slot holding `binding`, or none.
struct BoundSlot {
  CrsBindingSlot slot;
  explicit BoundSlot(std::optional<CrsBinding> binding) {
    if (binding) slot.bind(*binding);
  }
};

// One refusal: the request, the CRS bound when it arrives, and the answer expected.
struct RefusalRow {
  const char* name;
  Bytes request;
  const CrsBindingSlot& crs;
  MurokErrorCode code;
  std::uint32_t status;
  std::string_view text;
};

// A one-input, two-output transfer of 1000 (600 and 390, fee 10), with the fee in field 21 and no
// fee block, extra data that already holds the binding payload and a 32-byte action id.
murok_test::WalletTransfer wallet_transfer() {
  murok_test::WalletTransfer t = murok_test::make_wallet_transfer(
      7, murok_test::recipient_keys(), 1000, {600, 390});
  t.with_fee_block = false;
  const PqprodBindingPayload payload = pqprod_binding_payload(binding_of(t.crs));
  t.extra_public_data = {'m', 'e', 'm', 'o'};
  t.extra_public_data.insert(t.extra_public_data.end(), payload.begin(), payload.end());
  t.extra_public_data.push_back('!');
  t.action_id.assign(32, 0xAC);
  return t;
}

// The transfer generated once, with deterministic notes, and its decoded artifact.
struct GeneratedTransfer {
  murok_test::WalletTransfer wallet = wallet_transfer();
  Bytes request = wallet.request();
  BoundSlot crs{binding_of(wallet.crs)};
  codec::TransferProofRequestView request_view = codec::decode_transfer_proof_request(request).value();
  TransferPipelineResult result;
  Bytes artifact;
  codec::TransferTxArtifactView view;

  GeneratedTransfer() {
    proofs::native::testing::CountingRandom random;
    result = execute_transfer_scaffold(request, crs.slot, random);
    if (result.code != MUROK_OK) return;
    proto_wire::for_each_field(result.response, [&](const proto_wire::Field& f) {
      if (f.is_bytes(10)) artifact.assign(f.bytes.begin(), f.bytes.end());
      return MUROK_OK;
    });
    view = codec::decode_transfer_tx_artifact(artifact).value();
  }
};

const GeneratedTransfer& generated() {
  static const GeneratedTransfer transfer;
  return transfer;
}

Bytes verify_request(const Bytes& artifact, std::uint32_t network = 1, std::uint32_t parameter_set = 19,
                     std::optional<proto_wire::Value32> crs_id = std::nullopt) {
  MessageBuilder b;
  b.varint(1, 1).varint(2, network).varint(3, parameter_set);
  if (crs_id) b.bytes(4, proto_wire::encode_asset_id(*crs_id));
  return b.bytes(10, artifact).varint(20, generated().wallet.statement_word);
}

TEST(TransferGeneration, BuildsAVerifyingProductionArtifact) {
  const GeneratedTransfer& g = generated();
  ASSERT_EQ(g.result.code, MUROK_OK) << codec::status_for_low_level_error(g.result.code);
  EXPECT_EQ(g.result.state, PipelineState::kDone);
  EXPECT_EQ(g.result.response, codec::encode_transfer_proof_response(MUROK_STATUS_OK, kGenerated, g.artifact));

  const codec::ProofHeaderValues& h = g.view.header;
  EXPECT_EQ(h.network_id, 1u);
  EXPECT_EQ(h.parameter_set, 19u);
  EXPECT_EQ(h.crs_id, g.wallet.crs.crs_id);
  EXPECT_EQ(h.statement_word, g.wallet.statement_word);
  EXPECT_EQ(h.input_count, 1u);
  EXPECT_EQ(h.output_count, 2u);
  EXPECT_EQ(h.asset_id, g.wallet.asset_id);
  EXPECT_EQ(h.fee, 10u);
  EXPECT_EQ(h.proof_system, 1u);
  EXPECT_EQ(g.view.rings, std::vector<Bytes>{g.wallet.ring_set()});
  // The linking tag is what the wallet's export derives from the spent secret alone.
  const Bytes secret = murok_test::encoded_polyvec2(g.wallet.spend_secret);
  EXPECT_EQ(g.view.linking_tags, std::vector<Bytes>{murok_test::library_result([&](MurokByteBuffer* out) {
              return murok_derive_linking_tag_v19(secret.data(), secret.size(), out);
            })});
  // Without a fee block in the request the library writes one, marked unblinded: the fee is public.
  EXPECT_EQ(g.view.fee_block, proto_wire::encode_fee_block(10, {}, true));
  // The payload was already in the extra data, so nothing is appended; a 32-byte action id is kept.
  EXPECT_EQ(g.view.extra_public_data, g.wallet.extra_public_data);
  EXPECT_EQ(g.view.action_commitment, g.wallet.action_id);
  ASSERT_TRUE(g.view.size_profile);
  EXPECT_EQ(g.view.size_profile->values.artifact_bytes, g.artifact.size());

  const TransferVerification verified = verify_transfer_tx(verify_request(g.artifact), g.crs.slot);
  EXPECT_EQ(verified.code, MUROK_OK);
  EXPECT_EQ(verified.response, codec::encode_verify_transfer_response(MUROK_STATUS_OK, kValid, true));

  // Each receiver opens its note and finds the canonical payload of its output.
  for (std::size_t k = 0; k < 2; ++k) {
    const codec::NoteEnvelopeFields note = codec::decode_encrypted_output_note_envelope(g.view.outputs[k]).value();
    const auto& recipient = g.wallet.recipients[g.wallet.outputs[k].recipient];
    auto payload = proofs::decrypt_note_ml_kem_768_aead_v1(recipient.secret_seed, note.kem_ciphertext,
                                                           note.sealed_payload, note.context);
    ASSERT_TRUE(payload) << k;
    const auto commitment = codec::decode_encoded_polyvec2_to_core(murok_test::encoded_polyvec2(g.wallet.outputs[k].commitment)).value();
    const common::WipedBytes expected = proofs::build_canonical_note_payload(
        g.wallet.asset_id, g.wallet.outputs[k].amount, lattice::image_array(commitment), g.view.extra_public_data);
    EXPECT_TRUE(std::ranges::equal(payload->span(), expected)) << k;
  }
}

// The spend witness of each output travels in its note memo: the receiver finds it after the
// extended extra data, and nothing outside the sealed notes shows any of it. Output 1's memo is
// padded with trailing bytes to the largest memo accepted.
TEST(TransferGeneration, NoteMemosReachOnlyTheirReceivers) {
  murok_test::WalletTransfer wallet = wallet_transfer();
  std::mt19937_64 rng(35);
  const murok_test::SpendWitness witnesses[] = {murok_test::spend_witness(rng), murok_test::spend_witness(rng)};
  for (std::size_t k = 0; k < 2; ++k) wallet.outputs[k].note_memo = wallet.witness_memo(k, witnesses[k]);
  ASSERT_EQ(wallet.outputs[0].note_memo.size(), 3350u);
  wallet.outputs[1].note_memo.resize(codec::kMaxNoteMemoBytes, 0x35);
  const BoundSlot crs{binding_of(wallet.crs)};
  proofs::native::testing::CountingRandom random;
  const TransferPipelineResult result = execute_transfer_scaffold(wallet.request(), crs.slot, random);
  ASSERT_EQ(result.code, MUROK_OK) << codec::status_for_low_level_error(result.code);
  Bytes artifact;
  proto_wire::for_each_field(result.response, [&](const proto_wire::Field& f) {
    if (f.is_bytes(10)) artifact.assign(f.bytes.begin(), f.bytes.end());
    return MUROK_OK;
  });
  const codec::TransferTxArtifactView view = codec::decode_transfer_tx_artifact(artifact).value();
  EXPECT_EQ(view.extra_public_data, wallet.extra_public_data);
  const TransferVerification verified = verify_transfer_tx(verify_request(artifact), crs.slot);
  EXPECT_EQ(verified.response, codec::encode_verify_transfer_response(MUROK_STATUS_OK, kValid, true));

  const auto native = proofs::native::decode_native_transfer_artifact_q28_v8(view.native_proof);
  ASSERT_TRUE(native);
  ASSERT_EQ(native->proof.note_consistency.size(), 2u);
  Bytes outside_ciphertexts = artifact;
  for (std::size_t k = 0; k < 2; ++k) {
    const murok_test::WalletOutput& output = wallet.outputs[k];
    const auto image = lattice::image_array(
        codec::decode_encoded_polyvec2_to_core(murok_test::encoded_polyvec2(output.commitment)).value());
    // "MurokNotePayloadV1" ‖ asset ‖ u64 amount ‖ u64 |image| ‖ image ‖ u64 |second| ‖ second.
    const auto payload = [&](const Bytes& second) {
      common::ByteWriter out;
      out.bytes(common::as_bytes("MurokNotePayloadV1")).bytes(wallet.asset_id).u64le(output.amount);
      out.u64le(image.size()).bytes(image).u64le(second.size()).bytes(second);
      return out.take();
    };
    Bytes sealed_second = view.extra_public_data;
    sealed_second.insert(sealed_second.end(), output.note_memo.begin(), output.note_memo.end());

    const codec::NoteEnvelopeFields note = codec::decode_encrypted_output_note_envelope(view.outputs[k]).value();
    const auto& receiver = wallet.recipients[output.recipient];
    const auto opened = proofs::decrypt_note_ml_kem_768_aead_v1(receiver.secret_seed, note.kem_ciphertext,
                                                                note.sealed_payload, note.context);
    ASSERT_TRUE(opened) << k;
    EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), payload(sealed_second)) << k;
    // The proof binds the payload over the public extra data alone, which a verifier can rebuild.
    const proofs::Digest digest = native->proof.note_consistency[k].payload_digest;
    EXPECT_EQ(digest, primitives::blake3(payload(view.extra_public_data))) << k;

    // Both copies of the ciphertext (the note and the proof's statement) taken out.
    for (auto at = std::ranges::search(outside_ciphertexts, note.sealed_payload); !at.empty();
         at = std::ranges::search(outside_ciphertexts, note.sealed_payload)) {
      outside_ciphertexts.erase(at.begin(), at.end());
    }
  }
  EXPECT_LT(outside_ciphertexts.size(), artifact.size() - 2 * (3350 + codec::kMaxNoteMemoBytes));
  // Every 16-byte window of each envelope is absent, except those starting inside the encoded
  // secret: four of its small coefficients hold about nine bits, which chance matches in any large
  // artifact. From there every 64-byte window (sixteen coefficients) is absent.
  constexpr std::size_t kSecretAt = 30, kSecretEnd = kSecretAt + 2064;
  for (const murok_test::SpendWitness& witness : witnesses) {
    const Bytes envelope = witness.envelope();
    for (std::size_t at = 0; at + 16 <= envelope.size(); ++at) {
      const std::size_t width = at >= kSecretAt && at < kSecretEnd ? 64 : 16;
      const auto window = std::span(envelope).subspan(at, width);
      ASSERT_TRUE(std::ranges::search(outside_ciphertexts, window).empty()) << "window at " << at;
    }
  }
}

// A thread keeps its last artifact record and the export its last response for the next generation:
// after a transfer of another shape (fee block, a long memo, other amounts and CRS) the same request
// and randomness give exactly the bytes of a first generation, written over whatever the response's
// space held.
TEST(TransferGeneration, ARunAfterAnotherOnTheSameThreadWritesTheSameBytes) {
  const GeneratedTransfer& g = generated();
  ASSERT_EQ(g.result.code, MUROK_OK);
  murok_test::WalletTransfer other =
      murok_test::make_wallet_transfer(9, murok_test::recipient_keys(), 5000, {4000, 990});
  other.outputs[0].note_memo.assign(codec::kMaxNoteMemoBytes, 0x5C);
  TransferPipelineResult first, again;
  std::thread([&] {
    const BoundSlot other_crs{binding_of(other.crs)};
    proofs::native::testing::CountingRandom other_random;
    first = execute_transfer_scaffold(other.request(), other_crs.slot, other_random);
    proofs::native::testing::CountingRandom random;
    again = execute_transfer_scaffold(g.request, g.crs.slot, random, std::move(first.response));
  }).join();
  ASSERT_EQ(first.code, MUROK_OK);
  EXPECT_EQ(again.code, MUROK_OK);
  EXPECT_EQ(again.response, g.result.response);
}

// The label and the framing of the action commitment, from an independent rendering
// (scripts/gen_codec_vectors.py); a 32-byte action id is kept as it is.
TEST(TransferGeneration, ActionCommitmentKnownAnswer) {
  const auto doc = primitives::testing::load_vectors("codec_vectors.json");
  const auto& v = doc.at("action_commitment");
  const Bytes action_id = primitives::testing::hex_field(v, "action_id");
  const Bytes request = primitives::testing::hex_field(v, "request");
  const proofs::Digest commitment = transfer_action_commitment(action_id, request);
  EXPECT_EQ(Bytes(commitment.begin(), commitment.end()), primitives::testing::hex_field(v, "commitment"));
  Bytes other_request = request;
  other_request.back() ^= 1;
  EXPECT_NE(transfer_action_commitment(action_id, other_request), commitment);
  const Bytes exact(32, 0x5A);
  const proofs::Digest kept = transfer_action_commitment(exact, request);
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), exact);
}

TEST(TransferGeneration, ExtraDataCarriesTheBindingPayloadOnce) {
  const PqprodBindingPayload payload = pqprod_binding_payload(binding_of(generated().wallet.crs));
  const Bytes memo{'m', 'e', 'm', 'o'};
  Bytes appended = memo;
  appended.insert(appended.end(), payload.begin(), payload.end());
  EXPECT_EQ(extended_extra_data(memo, payload), appended);
  EXPECT_EQ(extended_extra_data(appended, payload), appended);
  Bytes inside = appended;
  inside.push_back('!');
  EXPECT_EQ(extended_extra_data(inside, payload), inside);
  Bytes broken = appended;
  broken[memo.size() + 50] ^= 1;  // the payload no longer whole: it is appended
  EXPECT_EQ(extended_extra_data(broken, payload).size(), broken.size() + payload.size());
}

// Every refusal that comes before the proof: the stage's text, the mapped status and the code.
TEST(TransferGeneration, RefusesBeforeProving) {
  using murok_test::ProtoWriter;
  const GeneratedTransfer& g = generated();
  const murok_test::WalletTransfer& w = g.wallet;
  const BoundSlot no_crs{std::nullopt};
  CrsBinding other = binding_of(w.crs);
  other.crs_id[0] ^= 1;
  const BoundSlot other_crs{other};
  CrsBinding other_network = binding_of(w.crs);
  other_network.network_id = 2;
  const BoundSlot other_network_crs{other_network};
  CrsBinding parameter_set_1 = binding_of(w.crs);
  parameter_set_1.parameter_set = 1;
  const BoundSlot parameter_set_1_crs{parameter_set_1};

  const auto appended = [&](const Bytes& tail) {
    Bytes request = w.request();
    request.insert(request.end(), tail.begin(), tail.end());
    return request;
  };
  const auto prover_options = [&](std::uint32_t proof_system, std::uint64_t require_ml_kem) {
    return appended(ProtoWriter().bytes(40, ProtoWriter().varint(1, proof_system).varint(7, require_ml_kem)));
  };
  std::array<std::uint8_t, 32> other_asset = w.asset_id;
  other_asset[0] ^= 1;
  // The fee of 10 moved into output 0: conservation holds whatever asset the fee names.
  murok_test::WalletTransfer no_fee = w;
  no_fee.outputs[0].amount += no_fee.fee;
  no_fee.fee = 0;
  const auto no_fee_request = [&](const Bytes& fee_asset) {
    Bytes request = no_fee.request();
    const Bytes tail = ProtoWriter().bytes(22, fee_asset);
    request.insert(request.end(), tail.begin(), tail.end());
    return request;
  };
  murok_test::WalletTransfer short_output = w;
  short_output.outputs[1].amount -= 1;
  murok_test::WalletTransfer other_secret = w;
  other_secret.spend_secret[0][0] = (other_secret.spend_secret[0][0] + 1) % MUROK_MODULUS_Q;
  const Bytes ntt_secret = [&] {
    ProtoWriter vector;
    for (int i = 0; i < 2; ++i) vector.bytes(1, ProtoWriter().varint(1, 2).bytes(2, Bytes(1024, 0)));
    return ProtoWriter().bytes(2, vector);
  }();
  Bytes seeds_63 = w.witness_seeds();
  seeds_63.pop_back();
  // A second input of amount 0 from the same ring: everything holds but the single-input shape.
  const Bytes second_input = ProtoWriter()
                                 .bytes(1, ProtoWriter()
                                               .bytes(2, murok_test::fixed32(w.asset_id))
                                               .varint(3, 0)
                                               .bytes(4, w.ring[w.real_index]))
                                 .bytes(2, w.secret_record())
                                 .varint(3, w.real_index)
                                 .bytes(4, w.witness_seeds());

  murok_test::WalletTransfer memo_too_long = w;
  memo_too_long.outputs[1].note_memo.assign(codec::kMaxNoteMemoBytes + 1, 0x35);
  murok_test::WalletTransfer witness_as_binding = w;
  std::mt19937_64 rng(35);
  witness_as_binding.outputs[0].binding = w.witness_memo(0, murok_test::spend_witness(rng));

  const RefusalRow rows[] = {
      {"empty request", {}, g.crs.slot, MUROK_MP_ERR_INVALID_ARG, 10, kDecodeText},
      {"outputs one short", short_output.request(), g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15,
       "amount conservation failed: per-asset inputs must equal outputs plus FeeBlock/fee"},
      {"fee charged to another asset", appended(ProtoWriter().bytes(22, murok_test::fixed32(other_asset))),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15,
       "amount conservation failed: per-asset inputs must equal outputs plus FeeBlock/fee"},
      {"proof system 7", prover_options(7, 1), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "unsupported Murok lattice proof system"},
      {"proof system 100", prover_options(100, 1), g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 18, kPreflightText},
      {"no CRS bound", w.request(), no_crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"another CRS bound", w.request(), other_crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"another network bound", w.request(), other_network_crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"parameter set 1 bound", w.request(), parameter_set_1_crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"no CRS id", appended(ProtoWriter().bytes(4, {})), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"no real index",
       w.request(ProtoWriter().bytes(1, w.spent_note()).bytes(2, w.secret_record()).bytes(4, w.witness_seeds())),
       g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 18, kPreflightText},
      {"empty spend secret",
       w.request(ProtoWriter().bytes(1, w.spent_note()).bytes(2, {}).varint(3, w.real_index).bytes(4, w.witness_seeds())),
       g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 18, kPreflightText},
      {"spend secret in the NTT domain",
       w.request(ProtoWriter().bytes(1, w.spent_note()).bytes(2, ntt_secret).varint(3, w.real_index).bytes(4, w.witness_seeds())),
       g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"63 bytes of witness seeds",
       w.request(ProtoWriter().bytes(1, w.spent_note()).bytes(2, w.secret_record()).varint(3, w.real_index).bytes(4, seeds_63)),
       g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 18, kPreflightText},
      {"ML-KEM notes not required", prover_options(1, 0), g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 18,
       kPreflightText},
      // A zero fee lets conservation pass whatever asset the fee names; the artifact would name that
      // asset in its header and the spent asset in its proof, and never verify.
      {"no fee, no fee asset", no_fee_request({}), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"no fee, another fee asset", no_fee_request(murok_test::fixed32(other_asset)), g.crs.slot,
       MUROK_MP_ERR_DOMAIN, 13, kPreflightText},
      {"spend secret of another leaf", other_secret.request(), g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15,
       kBuildText},
      {"two inputs", appended(ProtoWriter().bytes(10, second_input).bytes(11, w.ring_set())), g.crs.slot,
       MUROK_MP_ERR_INVALID_ARG, 10, kBuildText},
      {"a note memo of 16385 bytes", memo_too_long.request(), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, kDecodeText},
      // The spend witness belongs in the note memo: as binding bytes it is no commitment vector.
      {"spend witness in the binding bytes", witness_as_binding.request(), g.crs.slot, MUROK_MP_ERR_DECODE_FAILED, 10,
       kBuildText},
  };
  for (const auto& row : rows) {
    const TransferPipelineResult result = execute_transfer_scaffold(row.request, row.crs);
    EXPECT_EQ(result.state, PipelineState::kFailed) << row.name;
    EXPECT_EQ(result.code, row.code) << row.name;
    EXPECT_EQ(result.response, codec::encode_status_message_pb(row.status, row.text)) << row.name;
  }
  // The same request without the ring the preflight needs.
  Bytes ringless;
  proto_wire::for_each_field(w.request(), [&](const proto_wire::Field& f) {
    if (!f.is_bytes(11)) {
      common::ByteWriter out;
      if (f.wire_type == proto_wire::WireType::kBytes) proto_wire::wire_push_bytes_field(out, f.number, f.bytes);
      else proto_wire::wire_push_varint_field(out, f.number, f.varint);
      ringless.insert(ringless.end(), out.view().begin(), out.view().end());
    }
    return MUROK_OK;
  });
  const TransferPipelineResult result = execute_transfer_scaffold(ringless, g.crs.slot);
  EXPECT_EQ(result.code, MUROK_MP_ERR_SECURITY_POLICY);
  EXPECT_EQ(result.response, codec::encode_status_message_pb(18, kPreflightText));
}

// ---- verification ----

// The generated artifact with `alter` applied and then resealed as the generator seals: its size
// profile, compact proof and digest made to fit, so only the check under test can refuse it.
Bytes resealed(const std::function<void(codec::TransferTxArtifactView&)>& alter) {
  codec::TransferTxArtifactView v = generated().view;
  alter(v);
  EXPECT_EQ(finalize_transfer_artifact_with_size_profile(v, generated().request_view), MUROK_OK);
  return codec::encode_transfer_tx_artifact(v);
}

// The same without a size profile: compact proof and digest over the preimage without field 51.
Bytes resealed_without_profile(codec::TransferTxArtifactView v) {
  v.size_profile.reset();
  const Bytes preimage = codec::encode_transfer_artifact_public_preimage(v);
  v.compact_proof = proofs::build_compact_proof_for_artifact(preimage, generated().request_view).value();
  const proofs::Digest digest = proofs::artifact_digest(preimage, v.compact_proof);
  v.artifact_digest.assign(digest.begin(), digest.end());
  return codec::encode_transfer_tx_artifact(v);
}

// The generated artifact with one byte of a field's value flipped, nothing resealed.
Bytes flipped(std::uint32_t field, std::size_t offset_in_value) {
  Bytes artifact;
  proto_wire::for_each_field(generated().artifact, [&](const proto_wire::Field& f) {
    common::ByteWriter out;
    Bytes value(f.bytes.begin(), f.bytes.end());
    if (f.number == field) value[offset_in_value] ^= 0x01;
    proto_wire::wire_push_bytes_field(out, f.number, value);
    artifact.insert(artifact.end(), out.view().begin(), out.view().end());
    return MUROK_OK;
  });
  return artifact;
}

void append(Bytes& to, const Bytes& tail) { to.insert(to.end(), tail.begin(), tail.end()); }

TEST(TransferVerification, RefusalsReachTheirChecks) {
  const GeneratedTransfer& g = generated();
  ASSERT_EQ(g.result.code, MUROK_OK);
  const BoundSlot no_crs{std::nullopt};
  CrsBinding other = binding_of(g.wallet.crs);
  other.crs_id[5] ^= 1;
  const BoundSlot rebound{other};
  CrsBinding other_network = binding_of(g.wallet.crs);
  other_network.network_id = 9;
  const BoundSlot other_network_crs{other_network};
  proto_wire::Value32 other_id = g.wallet.crs.crs_id;
  other_id[0] ^= 1;
  const PqprodBindingPayload payload = pqprod_binding_payload(binding_of(g.wallet.crs));
  const std::size_t payload_at = 4;  // "memo", then the payload, then "!"

  const auto header_plus = [](const Bytes& fields) {
    return [fields](codec::TransferTxArtifactView& v) { append(v.header_raw, fields); };
  };
  Bytes off_by_one = g.artifact;
  {
    // The profile's ArtifactBytes one higher, in the same number of bytes.
    codec::TransferTxArtifactView v = g.view;
    v.size_profile->values.artifact_bytes += 1;
    v.size_profile->raw = codec::encode_artifact_size_profile(v.size_profile->values);
    off_by_one = codec::encode_transfer_tx_artifact(v);
  }
  Bytes non_canonical;
  {
    codec::TransferTxArtifactView v = g.view;
    Bytes& raw = v.size_profile->raw;  // field 1's value 1 written in two bytes
    raw.erase(raw.begin() + 1);
    raw.insert(raw.begin() + 1, {0x81, 0x00});
    non_canonical = codec::encode_transfer_tx_artifact(v);
  }
  const Bytes dev_mirror_note = codec::encode_encrypted_output_note_dev_mirror(
      g.wallet.asset_id, codec::encode_commitment_from_digest(common::as_bytes("mirror")), Bytes(32, 0xC7));
  std::array<std::uint8_t, 32> other_asset = g.wallet.asset_id;
  other_asset[0] ^= 1;

  const RefusalRow rows[] = {
      {"request network 2", verify_request(g.artifact, 2), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, "network_id mismatch"},
      {"request parameter set 1", verify_request(g.artifact, 1, 1), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "parameter_set mismatch"},
      {"request names another CRS", verify_request(g.artifact, 1, 19, other_id), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "CRS id mismatch"},
      {"proof system 7", verify_request(resealed(header_plus(MessageBuilder().varint(11, 7)))), g.crs.slot,
       MUROK_MP_ERR_DOMAIN, 13, "unsupported proof system"},
      {"no CRS bound", verify_request(g.artifact), no_crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "loaded CRS binding mismatch or missing required CRS context"},
      {"another CRS bound since", verify_request(g.artifact), rebound.slot, MUROK_MP_ERR_DOMAIN, 13,
       "loaded CRS binding mismatch or missing required CRS context"},
      {"another network bound", verify_request(g.artifact), other_network_crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "loaded CRS binding mismatch or missing required CRS context"},
      {"header without CRS id", verify_request(resealed(header_plus(MessageBuilder().bytes(4, Bytes{})))),
       g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, "loaded CRS binding mismatch or missing required CRS context"},
      {"proof system 100", verify_request(resealed(header_plus(MessageBuilder().varint(11, 100)))), g.crs.slot,
       MUROK_MP_ERR_SECURITY_POLICY, 13, "pqprod rejects DEV_MIRROR proof-system artifacts"},
      {"a development note", verify_request(resealed([&](auto& v) { v.outputs[1] = dev_mirror_note; })), g.crs.slot,
       MUROK_MP_ERR_SECURITY_POLICY, 13, "pqprod rejects NOTE_ENCRYPTION_DEV_MIRROR outputs"},
      {"no notes", verify_request(resealed([](auto& v) {
         v.outputs.clear();
         append(v.header_raw, MessageBuilder().varint(8, 0));
       })),
       g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 53, "pqprod requires ML-KEM-768 + AEAD encrypted output notes"},
      {"binding payload removed", verify_request(resealed([&](auto& v) {
         v.extra_public_data.erase(v.extra_public_data.begin() + payload_at,
                                   v.extra_public_data.begin() + payload_at + payload.size());
       })),
       g.crs.slot, MUROK_MP_ERR_SECURITY_POLICY, 13,
       "pqprod requires extra_public_data to bind CRS and original backend policy hashes"},
      {"field 40 flipped outside the payload", verify_request(flipped(40, 0)), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"field 30 flipped", verify_request(flipped(30, g.view.compact_proof.size() - 1)), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"field 50 flipped", verify_request(flipped(50, 7)), g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 13,
       "artifact digest mismatch"},
      {"size profile off by one", verify_request(off_by_one), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "failed to decode or validate VerifyTransferTxRequest"},
      {"size profile varint not minimal", verify_request(non_canonical), g.crs.slot, MUROK_MP_ERR_DOMAIN, 13,
       "failed to decode or validate VerifyTransferTxRequest"},
      // Resealed: the proof's own reader, the statement against the header, the public fields
      // against the statement, and the notes rebuilt from it.
      {"native proof one byte short", verify_request(resealed([](auto& v) { v.native_proof.pop_back(); })),
       g.crs.slot, MUROK_MP_ERR_INVALID_ARG, 10, kNativeText},
      {"native proof one byte long", verify_request(resealed([](auto& v) { v.native_proof.push_back(0); })),
       g.crs.slot, MUROK_MP_ERR_DOMAIN, 13, kNativeText},
      {"no ring and no linking tag", verify_request(resealed([](auto& v) {
         v.rings.clear();
         v.linking_tags.clear();
         append(v.header_raw, MessageBuilder().varint(7, 0));
       })),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"two rings and linking tags", verify_request(resealed([](auto& v) {
         v.rings.push_back(v.rings[0]);
         v.linking_tags.push_back(v.linking_tags[0]);
         append(v.header_raw, MessageBuilder().varint(7, 2));
       })),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"header fee", verify_request(resealed(header_plus(MessageBuilder().varint(10, 11)))), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"header statement word", verify_request(resealed(header_plus(MessageBuilder().varint(5, 1)))), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"header asset id", verify_request(resealed(header_plus(MessageBuilder().bytes(9, murok_test::fixed32(other_asset))))),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"field 40 flipped, resealed", verify_request(resealed([](auto& v) { v.extra_public_data[0] ^= 1; })),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"action commitment", verify_request(resealed([](auto& v) { v.action_commitment[3] ^= 1; })), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"linking tag of another vector",
       verify_request(resealed([](auto& v) { v.linking_tags[0] = codec::encode_commitment_from_digest(common::as_bytes("t")); })),
       g.crs.slot, MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      // Every note, the last one included: the chain takes the output commitments from the notes.
      {"note 0 with an extra field",
       verify_request(resealed([](auto& v) { append(v.outputs[0], MessageBuilder().varint(15, 1)); })), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
      {"note 1 with an extra field",
       verify_request(resealed([](auto& v) { append(v.outputs[1], MessageBuilder().varint(15, 1)); })), g.crs.slot,
       MUROK_MP_ERR_INVALID_PROOF, 15, kNativeText},
  };
  for (const auto& row : rows) {
    const TransferVerification got = verify_transfer_tx(row.request, row.crs);
    EXPECT_EQ(got.code, row.code) << row.name;
    EXPECT_EQ(got.response, codec::encode_verify_transfer_response(row.status, row.text, false)) << row.name;
  }

  // An artifact without a size profile, sealed without one, is valid: the profile is optional.
  const TransferVerification bare = verify_transfer_tx(verify_request(resealed_without_profile(g.view)), g.crs.slot);
  EXPECT_EQ(bare.code, MUROK_OK);
  // Request network and parameter set 0 expect nothing; the bound CRS is still checked.
  EXPECT_EQ(verify_transfer_tx(verify_request(g.artifact, 0, 0), g.crs.slot).code, MUROK_OK);
  EXPECT_EQ(verify_transfer_tx(verify_request(g.artifact, 0, 0), rebound.slot).code, MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::ffi
