// The wallet exports around a transfer, through their C signatures: each refusal names its stage.
// (That a derived leaf is the one the prover accepts, that a derived linking tag is the one its
// artifact carries, and that a note opens for its receiver only, the whole transfers of
// transfer_pipeline_test.cpp and of the program's LibraryTransfer test show.)
#include <gtest/gtest.h>

#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/wallet_request_test_support.h"
#include "murokcore/include/murokcore.h"

namespace murok::ffi {
namespace {

using common::Bytes;

// Runs the three wallet exports with one bad input at a time and checks both the return code and
// the encoded status message. Small lambdas wrap each export, and a shared helper turns the filled
// C buffer into an owned value before releasing it. The calls all happen while the table of rows
// is being built, and the loop after it only compares. Two last calls pass valid inputs without an
// out record, which the helper can't express.
struct Answer {
  std::int32_t code;
  Bytes response;
};

// Supplies a zeroed out record, runs the call and copies the response before freeing the buffer,
// since the pointer must not be read after murok_free_byte_buffer. An Answer therefore owns its
// bytes and can sit in a table.
template <typename Call>
Answer answer(Call&& call) {
  MurokByteBuffer out{};
  const std::int32_t code = call(&out);
  Answer a{code, Bytes(out.ptr, out.ptr + out.len)};
  murok_free_byte_buffer(&out);
  return a;
}

// Inputs a row does not mean to test must pass the earlier stages, or the row would get another
// stage's text.
TEST(WalletExports, RefusalsNameTheirStage) {
  const Bytes seed(32, 0x5A);
  const Bytes short_seed(31, 0x5A);
  std::mt19937_64 rng(5);
  const Bytes secret = murok_test::encoded_polyvec2(murok_test::small_vector(rng));
  // Well-formed wire data with a single polynomial where the decoder wants two. It therefore fails
  // with the domain code, unlike the truncated secret in the malformed row, which fails with the
  // decode code.
  const Bytes one_poly = murok_test::ProtoWriter().bytes(1, murok_test::ProtoWriter().varint(1, 1).bytes(2, Bytes(1024, 0)));
  const Bytes ntt_secret = [] {
    murok_test::ProtoWriter vector;
    // Two entries of the right size, differing from a usable secret in the form value 2. The
    // vector decodes, so the refusal comes from the derivation and not from the decoder.
    for (int i = 0; i < 2; ++i) vector.bytes(1, murok_test::ProtoWriter().varint(1, 2).bytes(2, Bytes(1024, 0)));
    return Bytes(vector);
  }();
  // Pointer and length are separate parameters so that a row can pass null with length 32, which a
  // Bytes argument could not express.
  const auto derive = [&](const std::uint8_t* s, std::uint64_t s_len, const Bytes& v) {
    return answer([&](MurokByteBuffer* out) {
      return murok_derive_membership_commitment_v19(s, s_len, v.data(), v.size(), out);
    });
  };
  const auto tag = [&](const std::uint8_t* v, std::uint64_t v_len) {
    return answer([&](MurokByteBuffer* out) { return murok_derive_linking_tag_v19(v, v_len, out); });
  };
  // The ciphertext has the right length but was never sealed to the key. ML-KEM decapsulation
  // reports no error for that and yields an unrelated shared secret, so the failure shows up as a
  // domain error when the sealed bytes are authenticated. The 1087-byte row fails earlier, as an
  // invalid argument.
  const Bytes kem(1088, 0x11), sealed(48, 0x22), context(32, 0x33);
  const murok_test::RecipientKey key = murok_test::recipient_key(9);
  const auto decrypt = [&](const Bytes& k, const std::uint8_t* kem_ptr, std::uint64_t kem_len) {
    return answer([&](MurokByteBuffer* out) {
      return murok_decrypt_note_ml_kem_768_aead_v1(k.data(), k.size(), kem_ptr, kem_len, sealed.data(), sealed.size(),
                                                   context.data(), context.size(), out);
    });
  };

  const struct {
    const char* name;
    Answer got;
    MurokErrorCode code;
    std::string_view text;
  } rows[] = {
      {"derive: null seed", derive(nullptr, 32, secret), MUROK_MP_ERR_INVALID_ARG,
       "v19 commitment derivation pointer is null"},
      {"derive: 31-byte seed", derive(short_seed.data(), short_seed.size(), secret), MUROK_MP_ERR_INVALID_ARG,
       "same-witness seed must be 32 bytes"},
      {"derive: one polynomial", derive(seed.data(), seed.size(), one_poly), MUROK_MP_ERR_DOMAIN,
       "invalid v19 spend secret polyvec"},
      {"derive: NTT-domain secret", derive(seed.data(), seed.size(), ntt_secret), MUROK_MP_ERR_DOMAIN,
       "v19 membership commitment derivation failed"},
      {"tag: null secret", tag(nullptr, secret.size()), MUROK_MP_ERR_INVALID_ARG,
       "v19 linking tag derivation pointer is null"},
      {"tag: one polynomial", tag(one_poly.data(), one_poly.size()), MUROK_MP_ERR_DOMAIN,
       "invalid v19 spend secret polyvec"},
      {"tag: malformed wire data", tag(secret.data(), 1), MUROK_MP_ERR_DECODE_FAILED,
       "invalid v19 spend secret polyvec"},
      {"tag: NTT-domain secret", tag(ntt_secret.data(), ntt_secret.size()), MUROK_MP_ERR_DOMAIN,
       "v19 linking tag derivation failed"},
      {"decrypt: null KEM ciphertext", decrypt(key.secret_seed, nullptr, 1088), MUROK_MP_ERR_INVALID_ARG,
       "note decrypt pointer is null"},
      {"decrypt: 1087-byte KEM ciphertext", decrypt(key.secret_seed, kem.data(), 1087), MUROK_MP_ERR_INVALID_ARG,
       "ML-KEM note decrypt failed"},
      {"decrypt: the public key for a secret", decrypt(key.public_key, kem.data(), kem.size()),
       MUROK_MP_ERR_INVALID_ARG, "ML-KEM note decrypt failed"},
      {"decrypt: a note not sealed to this key", decrypt(key.secret_seed, kem.data(), kem.size()),
       MUROK_MP_ERR_DOMAIN, "ML-KEM note decrypt failed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got.code, row.code) << row.name;
    // The expected message is built from the row's own code, so the status inside the response
    // must agree with the returned code as well as carry the stage's text.
    EXPECT_EQ(row.got.response,
              codec::encode_status_message_pb(codec::status_for_low_level_error(row.code), row.text))
        << row.name;
  }
  // A derivation succeeds without an out record only to report that nothing could be handed over.
  EXPECT_EQ(murok_derive_membership_commitment_v19(seed.data(), seed.size(), secret.data(), secret.size(), nullptr),
            MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_derive_linking_tag_v19(secret.data(), secret.size(), nullptr), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::ffi
