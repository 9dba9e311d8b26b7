#pragma once
// Tests only: an in-memory wallet store with the database's claim rule, an in-memory ring-member
// resolver, owned outputs and notes of the shapes the builder reads, ML-KEM keys from fixed seeds,
// and a stand-in for the library whose every step succeeds.

#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/random.h"
#include "primitives/mlkem768.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/decoy/decoy_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/builder/send_types.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/builder/tx_builder.h"
#include "tarvel/wallet/codec/proto.h"

namespace tarvel::wallet::testing {

// Outputs by gidx; a claim succeeds only on an unfrozen, unspent row, as in the wallet database.
class MemoryStore final : public WalletStore, public FrozenRelease {
 public:
  void put(OwnedOutput output) { rows_[output.gidx] = std::move(output); }
  bool frozen(std::uint64_t gidx) const { return rows_.at(gidx).is_frozen; }
  std::size_t frozen_count() const {
    std::size_t n = 0;
    for (const auto& [gidx, row] : rows_) n += row.is_frozen ? 1 : 0;
    return n;
  }

  common::Result<std::optional<OwnedOutput>> get_by_gidx(std::uint64_t gidx) override {
    const auto it = rows_.find(gidx);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  common::Result<std::vector<OwnedOutput>> list_frozen() override { return list(true); }
  common::Result<std::vector<OwnedOutput>> list_spendable() override { return list(false); }
  common::Status mark_frozen(std::uint64_t gidx) override {
    const auto it = rows_.find(gidx);
    if (it == rows_.end() || it->second.is_frozen || it->second.is_spent) {
      return common::fail(common::Error::with_cause(
          fmt::format("{}: gidx={}", kOutputNotClaimableError.text(), gidx), kOutputNotClaimableError));
    }
    it->second.is_frozen = true;
    return {};
  }
  common::Status release_own_claim(std::uint64_t gidx) override {
    if (const auto it = rows_.find(gidx); it != rows_.end() && !it->second.is_spent) it->second.is_frozen = false;
    return {};
  }

 private:
  std::vector<OwnedOutput> list(bool frozen) const {
    std::vector<OwnedOutput> out;
    for (const auto& [gidx, row] : rows_) {
      if (row.is_frozen == frozen && !row.is_spent) out.push_back(row);
    }
    return out;
  }
  std::map<std::uint64_t, OwnedOutput> rows_;
};

// The chain's outputs by global index.
class MemoryResolver final : public murokconsensus::OutputResolverGidx {
 public:
  std::map<std::uint64_t, muroknative::TxOutMurokNative> outputs;
  common::Result<std::optional<muroknative::TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) override {
    const auto it = outputs.find(gidx);
    if (it == outputs.end()) return std::nullopt;
    return it->second;
  }
};

// An output with a version-3 witness of the spendable lengths (1819, 2064, 32, 32 bytes).
inline OwnedOutput v3_output(std::uint64_t gidx, std::uint64_t amount) {
  OwnedOutput o;
  o.gidx = gidx;
  o.amount = amount;
  o.murok_v3 = true;
  o.murok_raw_commitment.assign(1819, std::uint8_t(gidx));
  o.murok_spend_secret.assign(2064, 1);
  o.murok_same_witness_seed.assign(32, 2);
  o.murok_masking_seed.assign(32, 3);
  return o;
}

using decoy::testing::SplitMixRandom;

// A ring address's ML-KEM-768 keys from a fixed seed: the 64-byte seed the scanner takes, and the
// 1184-byte public key.
struct WalletKeys {
  common::WipedBytes private_seed;
  common::Bytes public_key;
};
inline WalletKeys wallet_keys(std::uint8_t seed_byte) {
  std::array<std::uint8_t, primitives::mlkem768::kSeedSize> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(seed_byte + 37 * i);
  const auto pair = primitives::mlkem768::keypair_from_seed(seed);
  return {common::WipedBytes(seed.begin(), seed.end()),
          common::Bytes(pair.encapsulation_key.begin(), pair.encapsulation_key.end())};
}

// A note of the shape the builder reads, carrying `raw_commitment` as its field 2.
inline common::Bytes note_with(common::ByteSpan raw_commitment) {
  common::Bytes note;
  proto_append_bytes_field(note, 1, proto_bytes_value(Hash32{}));
  proto_append_bytes_field(note, 2, raw_commitment);
  proto_append_varint_field(note, 6, 1);
  proto_append_bytes_field(note, 7, common::Bytes(1088, 7));
  proto_append_bytes_field(note, 8, common::Bytes(40, 8));
  proto_append_bytes_field(note, 9, common::Bytes(32, 9));
  return note;
}

// The library's derivation stand-in: a well-formed Commitment that depends on the whole witness.
inline murokffi::Response fake_derive(common::ByteSpan seed, common::ByteSpan secret) {
  const common::ByteSpan parts[] = {seed, secret};
  return {encode_commitment_from_seed(parts), {}};
}

// A mint artifact made without the library, for proof answers that only need a well-formed one;
// another `amount` gives another transaction.
inline common::Bytes mint_artifact_for_tests(std::uint64_t amount = 1000) {
  SplitMixRandom random;
  MurokMintLibrary fake{.derive_membership_commitment = fake_derive,
                        .encrypt_note = [](common::ByteSpan, common::ByteSpan payload, common::ByteSpan) {
                          return murokffi::Answer<murokffi::SealedNote>{
                              {common::Bytes(1088, 1), common::Bytes(payload.size() + 16, 2)}, {}};
                        }};
  return *build_coinbase_mint_artifact_v3(amount, wallet_keys(1).public_key, 0, 1, 0, random, fake);
}

// A library whose every step succeeds: the proof call answers `artifact` (after telling `on_proof`
// the request) and the verifier accepts every transaction.
inline MurokWalletLibrary succeeding_library(common::Bytes artifact,
                                             std::function<void(common::ByteSpan request)> on_proof = {}) {
  return {
      .require_mlkem = [] { return common::Status{}; },
      .global_init = [] { return common::Status{}; },
      .init = [](common::ByteSpan) { return murokffi::Response{}; },
      .load_crs = [](common::ByteSpan) { return murokffi::Response{}; },
      .set_runtime_mode = [](std::uint32_t) { return common::Status{}; },
      .product_target_v19_status = [] { return 0xCB0000u; },
      .transfer_proof_gen =
          [artifact = std::move(artifact), on_proof = std::move(on_proof)](common::ByteSpan request) {
            if (on_proof) on_proof(request);
            common::Bytes response;
            proto_append_varint_field(response, 1, 1);
            proto_append_bytes_field(response, 10, artifact);
            return murokffi::Response{response, {}};
          },
      .derive_membership_commitment = fake_derive,
      .verify_tx_v3 = [](murokconsensus::CommitmentResolver*, murokconsensus::ConsensusLimits,
                         const MurokNativeTxV1&) { return common::Status{}; },
  };
}

}  // namespace tarvel::wallet::testing
