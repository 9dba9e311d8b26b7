// The encrypted output note. The three readers agree with each other on what they read, and every
// note the two writers produce reads back with the parts it was written from.

#include "fuzz/fuzz.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"

namespace {

using namespace murok;
using common::Bytes;

// Holds the readers to each other on arbitrary bytes. The scheme reader is the most lenient: where
// it refuses, the envelope reader must refuse too, but a note with a readable scheme may still
// give no envelope.
void check_readers(common::ByteSpan note) {
  const auto envelope = codec::decode_encrypted_output_note_envelope(note);
  const auto scheme = codec::encrypted_output_note_scheme(note);
  if (!scheme) {
    FUZZ_CHECK(scheme.error() == MUROK_MP_ERR_DECODE_FAILED && !envelope);
    return;
  }
  if (envelope) {
    FUZZ_CHECK(envelope->scheme == *scheme);
    FUZZ_CHECK(!envelope->sealed_payload.empty() && envelope->context.size() == 32);
    // The envelope saw a valid commitment; the vector reader keeps the last one, which may be longer.
    const auto commitment = codec::decode_encrypted_output_note_commitment_polyvec2(note);
    FUZZ_CHECK(commitment || commitment.error() == MUROK_MP_ERR_DOMAIN);
  }
}

// Takes its parts from the input in a fixed order, each call consuming what the next one no longer
// sees, so reordering them changes what a saved input means.
void check_writers(tarvel::fuzz::FuzzInput& input) {
  static const Bytes commitment = codec::encode_commitment_from_digest(common::as_bytes("fuzz note"));
  // Zero-filled because the input may run out before 32 bytes; the copy then leaves the tail at
  // zero.
  std::array<std::uint8_t, 32> asset{};
  const common::ByteSpan asset_bytes = input.take(32);
  std::copy(asset_bytes.begin(), asset_bytes.end(), asset.begin());
  const common::ByteSpan kem = input.short_part();
  const common::ByteSpan sealed = input.short_part();
  const common::ByteSpan context = input.short_part();

  const Bytes ml_kem = codec::encode_encrypted_output_note_ml_kem(asset, commitment, kem, sealed, context);
  const auto read = codec::decode_encrypted_output_note_envelope(ml_kem);
  // The writer encodes unusable parts as well, and the reader has to refuse them: a 31-byte
  // context or an empty sealed part gives no envelope, while an empty kem part must still read.
  FUZZ_CHECK(read.has_value() == (!sealed.empty() && context.size() == 32));
  if (read) {
    FUZZ_CHECK(read->scheme == codec::kNoteSchemeMlKem768);
    FUZZ_CHECK(read->kem_ciphertext == Bytes(kem.begin(), kem.end()));
    FUZZ_CHECK(read->sealed_payload == Bytes(sealed.begin(), sealed.end()));
  }
  const Bytes mirror = codec::encode_encrypted_output_note_dev_mirror(asset, commitment, context);
  const auto read_mirror = codec::decode_encrypted_output_note_envelope(mirror);
  // No sealed part is passed here, so the context length alone decides.
  FUZZ_CHECK(read_mirror.has_value() == (context.size() == 32));
  if (read_mirror) FUZZ_CHECK(read_mirror->scheme == codec::kNoteSchemeDevMirror && read_mirror->kem_ciphertext.empty());
  // Compares whole results, value or error, so the commitment inside the note must decode just as
  // it does alone.
  FUZZ_CHECK(codec::decode_encrypted_output_note_commitment_polyvec2(mirror) ==
             codec::decode_commitment_polyvec2_message(commitment));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  if (input.u8() % 2 == 0) {
    check_readers(input.rest());
  } else {
    check_writers(input);
  }
  return 0;
}
