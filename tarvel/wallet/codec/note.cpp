/*
 * Decodes an output's note in its two forms. The encrypted form is a protobuf message whose fields
 * may come in any order, so they are collected first and judged together after the loop. The
 * opened payload has fixed offsets followed by two length-prefixed parts, and the second of these,
 * the memo, is searched for the witness envelope that supplies the secrets.
 */
#include "tarvel/wallet/codec/note.h"

#include <algorithm>

#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {

common::Result<MurokEncryptedOutputNote> parse_murok_encrypted_output_note(common::ByteSpan note) {
  MurokEncryptedOutputNote parsed;
  parsed.raw.assign(note.begin(), note.end());
  auto fields = parse_proto_fields(note);
  if (!fields) return common::fail(fields.error());
  // When a field is repeated the later one replaces the earlier, and unknown numbers are skipped.
  for (ProtoField& field : *fields) {
    switch (field.num) {
      case 1: {
        auto asset = parse_fixed32_value(field.bytes);
        if (!asset) return common::fail(asset.error());
        // A message without the inner field 1 is no error: asset_id keeps its value, zeros at
        // first.
        if (*asset) parsed.asset_id = **asset;
        break;
      }
      case 2: parsed.raw_commitment = std::move(field.bytes); break;
      // A length-delimited field 6 counts as scheme 0, which the check after the loop refuses.
      case 6: parsed.scheme = field.wire == 0 ? field.u : 0; break;
      case 7: parsed.kem_ciphertext = std::move(field.bytes); break;
      case 8: parsed.ciphertext = std::move(field.bytes); break;
      case 9: parsed.context = std::move(field.bytes); break;
      default: break;
    }
  }
  if (parsed.raw_commitment.empty() || parsed.scheme != 1 || parsed.kem_ciphertext.size() != kKemCiphertextBytes ||
      parsed.ciphertext.empty() || parsed.context.empty()) {
    return common::fail("bad murok encrypted output note");
  }
  return parsed;
}

common::Result<MurokNotePayload> decode_murok_note_payload(common::ByteSpan payload) {
  const auto bad = [] { return common::fail("bad murok note plaintext"); };
  // 66 = 18 + 32 + 8 + 8, the fixed head. Testing the size first keeps the prefix comparison and
  // the loads at 50 and 58 in bounds.
  if (payload.size() < 66 || !std::equal(kNotePayloadMagic.begin(), kNotePayloadMagic.end(), payload.begin(),
                                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return bad();
  }
  MurokNotePayload decoded;
  std::copy_n(payload.begin() + 18, 32, decoded.asset_id.begin());
  decoded.value = common::load_le64(payload.data() + 50);
  const std::uint64_t a = common::load_le64(payload.data() + 58);
  // For a 75-byte payload 9 bytes remain, so the largest commitment length accepted is 9 - 8 = 1.
  auto rest = payload.subspan(66);
  // The commitment and the 8-byte memo length must both fit in what remains.
  if (a == 0 || rest.size() < 8 || a > rest.size() - 8) return bad();
  decoded.commitment.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(a));
  rest = rest.subspan(static_cast<std::size_t>(a));
  const std::uint64_t b = common::load_le64(rest.data());
  rest = rest.subspan(8);
  if (b > rest.size()) return bad();
  decoded.memo.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(b));
  // Three outcomes: a decoding error is passed on, an absent envelope gets the message below, and
  // a found one hands over its secrets by move.
  auto witness = decode_murok_v3_witness_envelope(decoded.memo);
  if (!witness) return common::fail(witness.error());
  if (!*witness) return common::fail("bad murok v3 witness envelope");
  decoded.spend_secret = std::move((*witness)->spend_secret);
  decoded.same_witness_seed = std::move((*witness)->same_witness_seed);
  decoded.masking_seed = std::move((*witness)->masking_seed);
  return decoded;
}

}  // namespace tarvel::wallet
