#pragma once
// Version-3 native transactions built field by field, for tests of the mint rules and of the chain
// code that connects blocks carrying them: coinbase mints as a miner's wallet emits them, and
// transfers whose artifacts are well formed but carry no real proof (they pass every check but the
// proof library's). No proof library involved.

#include <cstdint>
#include <span>

#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"

namespace tarvel::murokconsensus::testing {

namespace t = muroknative::testing;

// The mint's extra public data: label, amount, asset id.
inline common::Bytes mint_metadata(std::uint64_t amount, const Hash32& asset) {
  return t::Message()
      .bytes(1, common::as_bytes("TARVEL_MUROK_COINBASE_MINT_V3"))
      .varint(2, amount)
      .bytes(3, t::Message().bytes(1, asset).take())
      .take();
}

// A mint of `amount`: no inputs, `outputs` ML-KEM notes (one is the valid shape), a zero fee block,
// the native asset in the header, the metadata in the extra public data and the action commitment
// over both. `note_seed` keeps the notes of different mints apart.
inline t::ArtifactParts mint_parts(std::uint64_t amount, std::uint32_t outputs = 1, std::uint32_t note_seed = 1) {
  t::ArtifactParts parts;
  parts.header_bytes = t::Message()
                           .varint(1, 1).varint(2, 1).varint(3, 19).bytes(4, t::fixed32(0x42)).varint(5, 0)
                           .varint(6, 64).varint(7, 0).varint(8, outputs)
                           .bytes(9, t::Message().bytes(1, native_asset_id()).take())
                           .varint(10, 0).varint(11, 1)
                           .take();
  parts.rings.clear();
  parts.tags.clear();
  parts.fee = t::fee_block(0);
  parts.outputs.clear();
  for (std::uint32_t k = 0; k < outputs; ++k) parts.outputs.push_back(t::output_note(note_seed + k));
  parts.extra = mint_metadata(amount, native_asset_id());
  const Hash32 action = coinbase_mint_action_commitment(amount);
  parts.action.assign(action.begin(), action.end());
  return parts;
}

// The version-3 transaction around a mint artifact, its output cache filled from the artifact.
inline muroknative::MurokNativeTxV1 mint_tx(const common::Bytes& artifact) {
  muroknative::MurokNativeTxV1 tx;
  tx.version = 3;
  tx.range_proof = artifact;
  if (auto summary = muroknative::parse_murok_artifact_summary(artifact)) tx.vout = summary->outputs;
  return tx;
}

// A transfer with one input per linking tag of `tags` (each fixes its input's key image), each over
// the ring set `ring`, and `outputs` notes output_note(tags[0] + k), paying `fee`, its proof
// `proof_padding` bytes longer than the smallest; its caches filled from the artifact.
inline muroknative::MurokNativeTxV1 fake_transfer_over(std::span<const std::uint32_t> tags, std::uint32_t outputs,
                                                       const common::Bytes& ring, std::uint64_t fee,
                                                       std::size_t proof_padding = 0) {
  t::ArtifactParts parts;
  parts.compact.resize(parts.compact.size() + proof_padding, 0xCC);
  parts.header_bytes = t::header(
      {.network_id = 1, .crs_id_fill = 0x42, .input_count = tags.size(), .output_count = outputs, .fee = fee});
  parts.fee = t::fee_block(fee);
  parts.rings.assign(tags.size(), ring);
  parts.tags.clear();
  for (std::uint32_t tag : tags) parts.tags.push_back(t::polyvec_container(tag));
  parts.outputs.clear();
  for (std::uint32_t k = 0; k < outputs; ++k) parts.outputs.push_back(t::output_note(tags[0] + k));
  muroknative::MurokNativeTxV1 tx;
  tx.version = 3;
  tx.range_proof = parts.build();
  auto summary = muroknative::parse_murok_artifact_summary(tx.range_proof);
  if (!summary) return tx;
  tx.fee = summary->fee;
  for (const Hash32& nullifier : summary->nullifiers) tx.vin.push_back({nullifier, {}, {}});
  tx.vout = summary->outputs;
  return tx;
}

// fake_transfer_over ring_set(`ring_seed`).
inline muroknative::MurokNativeTxV1 fake_transfer(std::uint32_t tag, std::uint32_t outputs, std::uint32_t ring_seed,
                                                  std::uint64_t fee = 1000, std::size_t proof_padding = 0) {
  return fake_transfer_over(std::span(&tag, 1), outputs, t::ring_set(ring_seed), fee, proof_padding);
}

}  // namespace tarvel::murokconsensus::testing
