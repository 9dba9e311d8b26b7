// Note opening with a fixed recipient key. The first byte picks the mode. Opening: the input is a
// KEM ciphertext (1088 bytes), a context (length byte, then bytes) and the AEAD bytes; any of
// them malformed gives an error code, and an opened note is the AEAD length less the tag. Sealing:
// a payload and context from the input, sealed to the key, open to exactly that payload.

#include <algorithm>
#include <array>

#include "fuzz/fuzz.h"
#include "murokcore/proofs/note_encryption.h"

namespace {

using namespace murok::proofs;

// Repeats the fuzzer's first bytes as the encapsulation randomness, so each input replays alike.
class InputRandom final : public common::RandomSource {
 public:
  explicit InputRandom(std::uint8_t seed) : seed_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(seed_ + i);
  }

 private:
  std::uint8_t seed_;
};

struct RecipientKey {
  std::array<std::uint8_t, kMlKemPublicKeySize> public_key{};
  std::array<std::uint8_t, kMlKemSecretKeySize> secret_key{};
};

// The key pair whose 64-byte seed is 0x00, 0x01, ..., 0x3F (the seed corpus seals to it).
const RecipientKey& recipient() {
  static const RecipientKey key = [] {
    RecipientKey k;
    std::array<std::uint8_t, kMlKemSecretKeySize> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i);
    if (builtin_ml_kem_768_keypair_from_seed(seed, k.public_key, k.secret_key) != murok::MUROK_OK) std::abort();
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const RecipientKey& key = recipient();
  const std::uint8_t mode = input.u8();
  if (mode % 2 == 0) {
    const common::ByteSpan kem_ciphertext = input.take(kMlKemCiphertextSize);
    const common::ByteSpan context = input.short_part();
    const common::ByteSpan aead = input.rest();
    const auto opened = decrypt_note_ml_kem_768_aead_v1(key.secret_key, kem_ciphertext, aead, context);
    if (opened) FUZZ_CHECK(opened->size() + kNoteAeadTagSize == aead.size());
    return 0;
  }

  const common::ByteSpan context = input.short_part();
  const common::ByteSpan payload = input.rest();
  InputRandom random(mode);
  const auto sealed = seal_note_ml_kem_768_with_builtin_provider(key.public_key, payload, context, random);
  if (!sealed) {
    FUZZ_CHECK(payload.empty());
    return 0;
  }
  const auto opened = decrypt_note_ml_kem_768_aead_v1(key.secret_key, sealed->kem_ciphertext,
                                                      {sealed->aead_ciphertext.data(), sealed->aead_ciphertext.size()},
                                                      {sealed->context.data(), sealed->context.size()});
  if (context.empty()) {
    FUZZ_CHECK(!opened);
    return 0;
  }
  FUZZ_CHECK(opened && std::equal(opened->span().begin(), opened->span().end(), payload.begin(), payload.end()));
  return 0;
}
