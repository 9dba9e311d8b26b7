/*
 * Checks both note readers on messages built here, byte by byte, with declared lengths that can
 * disagree with the real ones. Good input is varied where the readers should not care, such as
 * field order, unknown fields and trailing bytes. Bad input is tied to exact error texts, which
 * show whether the reader itself, the envelope step or the protobuf layer refused it.
 */
#include "tarvel/wallet/codec/note.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// `a` and `b` are the lengths written into the payload, `commitment` and `memo_bytes` the sizes
// really appended, so a case can make them differ. A non-empty `memo` takes the place of the
// filler and `memo_bytes` is then unused.
common::Bytes payload(std::uint64_t a, std::uint64_t b, std::size_t commitment, std::size_t memo_bytes,
                      common::ByteSpan memo = {}) {
  common::ByteWriter w;
  w.text(kNotePayloadMagic).bytes(common::Bytes(32, 0xA5)).u64le(777).u64le(a).bytes(common::Bytes(commitment, 0xC0));
  w.u64le(b).bytes(memo.empty() ? common::ByteSpan(common::Bytes(memo_bytes, 0x11)) : memo);
  return w.take();
}

TEST(WalletNote, PayloadDecodes) {
  const auto envelope = encode_murok_v3_witness_envelope(common::Bytes(2064, 1), common::Bytes(32, 2), common::Bytes(32, 3));
  // 20 filler bytes come first, so the envelope must be found inside the memo and not just at its
  // start.
  common::Bytes memo(20 + envelope.size(), 0x77);  // the recipient key message would stand first
  std::ranges::copy(envelope, memo.begin() + 20);
  common::Bytes bytes = payload(3, memo.size(), 3, 0, memo);
  bytes.push_back(0xFF);  // bytes after the memo are ignored
  auto decoded = decode_murok_note_payload(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->value, 777u);
  EXPECT_EQ(decoded->asset_id[0], 0xA5);
  EXPECT_EQ(decoded->commitment, common::Bytes(3, 0xC0));
  EXPECT_EQ(decoded->memo.size(), memo.size());
  EXPECT_EQ(decoded->spend_secret.size(), 2064u);
  EXPECT_EQ(decoded->masking_seed, common::WipedBytes(32, 3));
}

TEST(WalletNote, PayloadRefusals) {
  common::Bytes wrong_magic = payload(1, 0, 1, 0);
  wrong_magic[0] = 'm';
  common::Bytes sixty_six = payload(1, 0, 1, 0);
  // payload(1, 0, 1, 0) is 66 + 1 + 8 = 75 bytes. Cut to 66 it still passes the minimum size, and
  // fails because no room is left for the memo length.
  sixty_six.resize(66);
  struct Case {
    common::Bytes bytes;
    const char* error;
  };
  // The UINT64_MAX commitment length would wrap to 7 if 8 were added to it, so it checks that
  // lengths are compared by subtraction. A memo length of 5 is one more than the 4 bytes present.
  // In the last case both lengths fit, so decoding reaches the envelope step, and four 0x11 bytes
  // hold none.
  const Case cases[] = {
      {sixty_six, "bad murok note plaintext"},  // with a = 1 it needs 75 bytes
      {wrong_magic, "bad murok note plaintext"},
      {payload(0, 0, 0, 0), "bad murok note plaintext"},
      {payload((std::uint64_t{1} << 63) - 1, 0, 1, 0), "bad murok note plaintext"},
      {payload(UINT64_MAX, 0, 1, 0), "bad murok note plaintext"},
      {payload(1, UINT64_MAX, 1, 4), "bad murok note plaintext"},
      {payload(1, 5, 1, 4), "bad murok note plaintext"},
      {payload(1, 4, 1, 4), "bad murok v3 witness envelope"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_murok_note_payload(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

// Each group of fields is encoded apart so that the groups can be joined in either order; fields
// 7, 8, 9 and 99 keep their order within `rest`.
common::Bytes note(bool reversed, std::uint64_t scheme = 1, std::size_t kem = 1088) {
  common::Bytes asset, commitment, scheme_field, rest;
  proto_append_bytes_field(asset, 1, proto_bytes_value(common::Bytes(32, 0xA1)));
  proto_append_bytes_field(commitment, 2, common::Bytes(10, 0xC1));
  proto_append_varint_field(scheme_field, 6, scheme);
  proto_append_bytes_field(rest, 7, common::Bytes(kem, 0x07));
  proto_append_bytes_field(rest, 8, common::Bytes(40, 0x08));
  proto_append_bytes_field(rest, 9, common::Bytes(32, 0x09));
  proto_append_varint_field(rest, 99, 5);  // unknown
  common::Bytes out;
  for (const common::Bytes* part : reversed ? std::vector<const common::Bytes*>{&rest, &scheme_field, &commitment, &asset}
                                            : std::vector<const common::Bytes*>{&asset, &commitment, &scheme_field, &rest}) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

TEST(WalletNote, EncryptedNoteParsesInAnyOrder) {
  const common::Bytes whole = note(false);
  // The asset field takes 36 bytes: key, length, and an inner message of 2 + 32. The commitment
  // field takes 12: key, length and 10 bytes.
  const common::Bytes without_commitment(whole.begin() + 36 + 12, whole.end());  // asset and commitment fields gone
  for (bool reversed : {false, true}) {
    auto parsed = parse_murok_encrypted_output_note(note(reversed));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->asset_id[0], 0xA1);
    EXPECT_EQ(parsed->raw_commitment, common::Bytes(10, 0xC1));
    EXPECT_EQ(parsed->kem_ciphertext.size(), 1088u);
    EXPECT_EQ(parsed->context, common::Bytes(32, 0x09));
    EXPECT_EQ(parsed->raw, note(reversed));
  }
  // In turn: scheme 100, a KEM ciphertext one byte short, and no commitment.
  for (const common::Bytes& bad : {note(false, 100), note(false, 1, 1087), without_commitment}) {
    auto parsed = parse_murok_encrypted_output_note(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "bad murok encrypted output note");
  }
  // 0x0a is field 1, length-delimited, and declares 5 bytes where none follow. The protobuf
  // reader's own error must come through unchanged.
  EXPECT_EQ(error_of(parse_murok_encrypted_output_note(common::Bytes{0x0a, 0x05})).message(), "short protobuf field");
}

}  // namespace
}  // namespace tarvel::wallet
