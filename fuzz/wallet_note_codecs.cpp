// The readers of what arrives inside an output: the encrypted note message, the opened note payload
// and the witness envelope in its memo. Any bytes give a value or an error; an envelope that decodes
// encodes back to the bytes it was read from.

#include "fuzz/fuzz.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wallet;
  const common::ByteSpan bytes(data, size);
  if (auto note = parse_murok_encrypted_output_note(bytes)) {
    FUZZ_CHECK(note->raw == common::Bytes(bytes.begin(), bytes.end()));
    FUZZ_CHECK(note->scheme == 1 && note->kem_ciphertext.size() == kKemCiphertextBytes);
  }
  if (auto payload = decode_murok_note_payload(bytes)) {
    FUZZ_CHECK(!payload->commitment.empty() && payload->same_witness_seed.size() == kWitnessSeedBytes);
  }
  auto envelope = decode_murok_v3_witness_envelope(bytes);
  if (envelope && *envelope) {
    const auto& witness = **envelope;
    const auto encoded =
        encode_murok_v3_witness_envelope(witness.spend_secret, witness.same_witness_seed, witness.masking_seed);
    const auto at = index_bytes(bytes, common::as_bytes(kWitnessMagic));
    FUZZ_CHECK(at.has_value() && bytes.size() - *at >= encoded.size());
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*at)));
  }
  return 0;
}
