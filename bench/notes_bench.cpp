/*
 * Times sealing a note for an ML-KEM-768 recipient and opening it, verifying a conservation
 * witness, and building a compact proof. Sealing and opening share the same payload, context and
 * recipient keys, so their figures can be set side by side. Inputs are prepared outside the timed
 * loops.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "murokcore/proofs/amount_limbs.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proofs/note_encryption.h"

namespace {

using murok::proofs::kMlKemPublicKeySize;
using murok::proofs::kMlKemSecretKeySize;

// A key pair from a fixed seed, the same for each instance. Both buffers get their full size from
// the member initialisers, before the constructor body hands them to the generator to fill.
struct Recipient {
  common::Bytes public_key = common::Bytes(kMlKemPublicKeySize);
  common::Bytes secret_key = common::Bytes(kMlKemSecretKeySize);
  Recipient() {
    const common::Bytes seed(kMlKemSecretKeySize, 0x5a);
    (void)murok::proofs::builtin_ml_kem_768_keypair_from_seed(seed, public_key, secret_key);
  }
};

// A transfer-sized note: a 4098-byte commitment image and some extra public data.
common::Bytes note_payload() {
  const common::Bytes commitment(4098, 0x33), extra(64, 0x44);
  const auto payload = murok::proofs::build_canonical_note_payload({}, 12345, commitment, extra);
  return common::Bytes(payload.begin(), payload.end());
}

const common::Bytes kContext(32, 0x21);

void BM_NoteSeal(benchmark::State& state) {
  const Recipient recipient;
  const common::Bytes payload = note_payload();
  for (auto _ : state) {
    benchmark::DoNotOptimize(murok::proofs::encrypt_note_ml_kem_768_aead_v1(recipient.public_key, payload, kContext));
  }
}
BENCHMARK(BM_NoteSeal);

// The wallet trial-decrypts every scanned output, so this is its per-output cost.
void BM_NoteOpen(benchmark::State& state) {
  const Recipient recipient;
  // Sealed once, to this recipient's own public key and under the context used for opening, so the
  // loop times a note that belongs to the wallet.
  const auto sealed = *murok::proofs::encrypt_note_ml_kem_768_aead_v1(recipient.public_key, note_payload(), kContext);
  for (auto _ : state) {
    benchmark::DoNotOptimize(murok::proofs::decrypt_note_ml_kem_768_aead_v1(
        recipient.secret_key, sealed.kem_ciphertext, sealed.aead_ciphertext, kContext));
  }
}
BENCHMARK(BM_NoteOpen);

void BM_TwoSidedConservationVerify(benchmark::State& state) {
  // The sums must balance: with 2 entries, inputs of 2,000,000 equal outputs of 1,998,000 plus
  // 2,000. The third argument grows with the entry count to keep this true at 2,048.
  const std::vector<std::uint64_t> inputs(static_cast<std::size_t>(state.range(0)), 1'000'000);
  std::vector<std::uint64_t> outputs(inputs.size(), 999'000);
  const auto witness =
      *murok::proofs::build_limb16_two_sided_conservation_witness(inputs, outputs, 1'000 * inputs.size());
  for (auto _ : state) benchmark::DoNotOptimize(murok::proofs::verify_limb16_two_sided_conservation_witness(witness));
}
BENCHMARK(BM_TwoSidedConservationVerify)->Arg(2)->Arg(2048);

void BM_CompactProofBuild(benchmark::State& state) {
  // Only the preimage changes with the argument, from 1 KiB to 1 MiB, so the gap between the two
  // runs shows what its length costs. The request stays small and balanced: 100 in, 90 out and a
  // fee of 10.
  const common::Bytes preimage(static_cast<std::size_t>(state.range(0)), 0x17);
  murok::proofs::TransferProofRequestView request;
  request.input_amounts = {100};
  request.output_amounts = {90};
  request.fee = 10;
  request.inputs.push_back({{}, 100, 0u, std::nullopt, {}});
  request.outputs.push_back({{}, 90, common::Bytes(4100, 1)});
  for (auto _ : state) benchmark::DoNotOptimize(murok::proofs::build_compact_proof_for_artifact(preimage, request));
}
BENCHMARK(BM_CompactProofBuild)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
