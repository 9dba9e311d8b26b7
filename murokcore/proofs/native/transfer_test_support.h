#pragma once
// Test and benchmark support for the native transfer proof v6: a real one-input, two-output
// transfer over a random ring of 64 with notes sealed to their contexts, and its proof built once
// per process for the tests that only read or alter it.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/random.h"
#include "common/secret.h"
#include "murokcore/proofs/native/log_membership_test_support.h"
#include "murokcore/proofs/native/transfer_prover.h"

namespace murok::proofs::native::testing {

// Bytes 0, 1, 2, ... (wrapping): the encapsulation randomness of the test notes.
class CountingRandom : public common::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// A one-input, two-output transfer over a random ring of 64 (the membership fixture of `seed`),
// with output commitments of random short vectors and notes sealed to their encryption contexts.
struct TransferFixture {
  MembershipFixture membership;
  std::uint32_t network_id = 7;
  std::uint64_t statement_word = 0x0102030405060708;
  AssetId asset_id{};
  Digest action_commitment{};
  std::uint64_t input_amount = 1000;
  std::vector<std::uint64_t> output_amounts{600, 390};
  std::uint64_t fee = 10;
  std::vector<PolyVec<2>> output_commitments{};
  std::vector<EncryptedNoteEnvelope> output_notes{};
  common::Bytes extra_public_data{'m', 'e', 'm', 'o'};

  Ring ring() const { return membership.ring_view(); }

  // The encryption context of output `output`'s commitment under the given index, asset and extra
  // data (the right ones are (output, asset_id, extra_public_data)).
  Digest note_context(std::uint64_t output, std::uint64_t index, const AssetId& asset, common::ByteSpan extra) const {
    return build_note_encryption_context(network_id, statement_word, index, asset, action_commitment,
                                         lattice::image_array(output_commitments[output]), extra);
  }
  // Output `output`'s note (its canonical payload) sealed under `context` to a fixed recipient.
  EncryptedNoteEnvelope seal_note(std::uint64_t output, const Digest& context) const {
    const common::WipedBytes payload = build_canonical_note_payload(
        asset_id, output_amounts[output], lattice::image_array(output_commitments[output]), extra_public_data);
    common::Bytes recipient_key(kMlKemPublicKeySize), recipient_secret(kMlKemSecretKeySize);
    const common::Bytes key_seed(64, std::uint8_t(output + 1));
    if (builtin_ml_kem_768_keypair_from_seed(key_seed, recipient_key, recipient_secret) != MUROK_OK) std::abort();
    CountingRandom random;
    Expected<EncryptedNoteEnvelope> note =
        seal_note_ml_kem_768_with_builtin_provider(recipient_key, payload, context, random);
    if (!note) std::abort();
    return std::move(*note);
  }

  // Copies of the public arguments; the secrets are borrowed from this fixture.
  NativeTransferProverInputsV6 inputs() const {
    return {.ring = ring(),
            .real_index = membership.real_index,
            .network_id = network_id,
            .statement_word = statement_word,
            .asset_id = asset_id,
            .action_commitment = action_commitment,
            .input_amount = input_amount,
            .output_amounts = output_amounts,
            .fee = fee,
            .output_commitments = output_commitments,
            .output_notes = output_notes,
            .same_witness_seed = membership.claim.same_witness_seed,
            .spend_secret = membership.secret,
            .masking_seed = membership.masking_seed,
            .extra_public_data = extra_public_data};
  }
  Expected<NativeTransferProofPairV6> prove() const { return build_native_transfer_proof_v6(inputs()); }
};

inline TransferFixture make_transfer_fixture(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  TransferFixture f{.membership = random_fixture(rng)};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> small(-2, 2);
  for (std::uint8_t& b : f.asset_id) b = static_cast<std::uint8_t>(byte(rng));
  for (std::uint8_t& b : f.action_commitment) b = static_cast<std::uint8_t>(byte(rng));
  f.output_commitments.resize(f.output_amounts.size());
  for (PolyVec<2>& commitment : f.output_commitments)
    for (lattice::Poly& p : commitment.polys)
      for (std::uint64_t& c : p.coeffs) c = signed_mod_q(small(rng));
  for (std::uint64_t k = 0; k < f.output_amounts.size(); ++k)
    f.output_notes.push_back(f.seal_note(k, f.note_context(k, k, f.asset_id, f.extra_public_data)));
  return f;
}

// The fixture of seed 1 and its proof, built once per process; aborts if the prover fails.
inline const TransferFixture& shared_transfer_fixture() {
  static const TransferFixture fixture = make_transfer_fixture(1);
  return fixture;
}
inline const NativeTransferProofPairV6& shared_transfer_proof() {
  static const NativeTransferProofPairV6 pair = [] {
    Expected<NativeTransferProofPairV6> built = shared_transfer_fixture().prove();
    if (!built) std::abort();
    return std::move(*built);
  }();
  return pair;
}

}  // namespace murok::proofs::native::testing
