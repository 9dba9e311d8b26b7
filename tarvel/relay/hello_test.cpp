/*
 * Holds the hello code to recorded answers and to hellos built in place. Layout, signing digest
 * and proof of work are compared with values from the vector file. For the checker, one correctly
 * signed hello is the base, and each bad payload departs from it in one respect, so the expected
 * error can come from one check alone. Hellos with a foreign magic or node id are signed afresh,
 * which shows that those checks do not lean on the signature.
 */
#include "tarvel/relay/hello.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;

// The magic that the checks ask for; kMagic + 1 stands for another network's hello.
constexpr std::uint32_t kMagic = 0xF4D2A9C1;
// find_nonce hashes this time into its digests, so the nonces it finds hold only when check_pow is
// given the same time.
constexpr std::uint64_t kTime = 1'700'000'000;
constexpr HelloNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

// The recorded hex must decode to at most 8 bytes, the size of the nonce; a shorter value would
// leave zeros at the end.
HelloNonce nonce_from(const boost::json::value& value) {
  HelloNonce nonce{};
  const Bytes bytes = testing::hex_bytes(value);
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

TEST(Hello, LayoutAndDigestsMatchKnownAnswers) {
  const auto vectors = testing::load_vectors();
  const auto& known = vectors.at("hello");
  Hello hello;
  const Bytes node_id = testing::hex_bytes(vectors.at("node_id"));
  std::copy(node_id.begin(), node_id.end(), hello.node_id.begin());
  // JSON integers arrive as signed 64-bit values, which hold any u32 magic, so the narrowing cast
  // loses nothing for a value in that range.
  hello.magic = static_cast<std::uint32_t>(vectors.at("magic").as_int64());
  hello.unix_time = static_cast<std::uint64_t>(known.at("unix_time").as_int64());
  hello.nonce = nonce_from(known.at("nonce"));
  hello.public_key = testing::hex_bytes(vectors.at("public_key"));
  hello.signature = testing::hex_bytes(known.at("signature"));
  hello.caps = testing::hex_bytes(known.at("caps"));
  hello.addr = std::string(known.at("addr").as_string());
  // The recorded signature is put in as it stands: serializing signs nothing, so this comparison
  // needs no private key.
  EXPECT_EQ(common::to_hex(serialize_hello(hello)), known.at("serialized").as_string());
  EXPECT_EQ(common::to_hex(hello_signing_digest(hello.node_id, hello.magic, hello.unix_time, hello.nonce)),
            known.at("signing_digest").as_string());

  // Passing at `bits` and failing at `bits` + 1 pins the exact number of leading zero bits. The
  // third check moves the time by one second, which changes the digest and shows that the time is
  // part of the work.
  const HelloNonce pow_nonce = nonce_from(known.at("pow_nonce"));
  const auto bits = static_cast<std::uint8_t>(known.at("pow_nonce_bits").as_int64());
  EXPECT_TRUE(check_pow(hello.unix_time, pow_nonce, bits, hello.node_id));
  EXPECT_FALSE(check_pow(hello.unix_time, pow_nonce, bits + 1, hello.node_id));
  EXPECT_FALSE(check_pow(hello.unix_time + 1, pow_nonce, bits, hello.node_id));
}

// The nonce of the first counter value whose proof-of-work digest's first two bytes satisfy
// `wanted`.
HelloNonce find_nonce(const NodeId& node_id, const std::function<bool(std::uint8_t, std::uint8_t)>& wanted) {
  // The loop has no upper bound and ends at the first match: about 256 tries on average for a
  // condition on one byte, about 65,536 for one on both.
  for (std::uint64_t counter = 0;; ++counter) {
    HelloNonce nonce;
    // Writes all 8 bytes, so the nonce needs no initial value.
    common::store_le64(nonce.data(), counter);
    common::ByteWriter input;
    // 32 + 8 + 8 = 48 bytes, in the order check_pow hashes them; another order would give nonces
    // that prove nothing there.
    input.bytes(node_id).u64le(kTime).bytes(nonce);
    const auto digest = primitives::sha256(input.view());
    if (wanted(digest[0], digest[1])) return nonce;
  }
}

TEST(Hello, ProofOfWorkCountsBitsFromTheTop) {
  const NodeId id = testing::test_identity(1).node_id;
  // A first byte of 0x00 gives at least 8 zero bits; 0x01 is 0000 0001 in binary, which gives
  // exactly 7. The pair lies on either side of the 8-bit limit.
  const HelloNonce zero_byte = find_nonce(id, [](std::uint8_t a, std::uint8_t) { return a == 0x00; });
  const HelloNonce one_byte = find_nonce(id, [](std::uint8_t a, std::uint8_t) { return a == 0x01; });
  EXPECT_TRUE(check_pow(kTime, zero_byte, 8, id));
  EXPECT_FALSE(check_pow(kTime, one_byte, 8, id));
  EXPECT_TRUE(check_pow(kTime, one_byte, 7, id));
  // Bits that end inside the second byte: 00 0f begins with 8 + 4 = 12 zeros, 00 10 with 8 + 3 =
  // 11, so only the first meets 12.
  const HelloNonce below = find_nonce(id, [](std::uint8_t a, std::uint8_t b) { return a == 0 && b == 0x0f; });
  const HelloNonce at = find_nonce(id, [](std::uint8_t a, std::uint8_t b) { return a == 0 && b == 0x10; });
  EXPECT_TRUE(check_pow(kTime, below, 12, id));
  EXPECT_FALSE(check_pow(kTime, at, 12, id));
  EXPECT_TRUE(check_pow(kTime, one_byte, 0, id));
}

// A correctly signed hello of `signer` whose head carries `node_id` and `magic`.
Hello signed_hello(const Identity& signer, const NodeId& node_id, std::uint32_t magic) {
  Hello hello;
  hello.node_id = node_id;
  hello.magic = magic;
  hello.unix_time = kTime;
  hello.nonce = kNonce;
  hello.public_key.assign(signer.pub.begin(), signer.pub.end());
  // The digest is taken over the same four values that went into the head, so the signature holds
  // even when `node_id` is not the signer's own.
  auto signature = primitives::dilithium2::sign(signer.priv.span(), hello_signing_digest(node_id, magic, kTime, kNonce));
  hello.signature.assign(signature->begin(), signature->end());
  return hello;
}

TEST(Hello, EveryCheckRefusesWithItsOwnError) {
  const Identity node = testing::test_identity(1);
  const Identity other = testing::test_identity(2);
  const Hello good = signed_hello(node, node.node_id, kMagic);
  // Caps and address are empty here, so the bytes end in two zero u16 lengths: the 4 bytes that
  // `bare` leaves off.
  const Bytes good_bytes = serialize_hello(good);
  // Without the optional tail: the fixed part, key and signature.
  const Bytes bare(good_bytes.begin(), good_bytes.end() - 4);

  // Changes a copy without signing it again. The signature covers only the head, so a change to
  // the scheme or to a length leaves the signed digest as it was.
  const auto with = [&](auto change) {
    Hello hello = good;
    change(hello);
    return serialize_hello(hello);
  };
  // The signature length still names the full size, so it runs one byte past the end.
  const Bytes short_signature(bare.begin(), bare.end() - 1);
  Bytes flipped = bare;
  // The signature starts right after the key, so this flips the lowest bit of its byte 10. All
  // lengths stay right, and only the signature check can object.
  flipped[kHelloFixedBytes + node.pub.size() + 10] ^= 1;
  Bytes short_caps = bare;
  // Length 5 as a little-endian u16, then three bytes. The tail lies outside the signed head, so
  // the signature still holds and the check gets as far as the caps.
  short_caps.insert(short_caps.end(), {5, 0, 1, 2, 3});
  Bytes short_addr = bare;
  // Caps length 0, address length 4, then two bytes.
  short_addr.insert(short_addr.end(), {0, 0, 4, 0, 'a', 'b'});

  struct Case {
    std::string_view name;
    Bytes payload;
    std::string_view error;
  };
  // Listed in the order in which check_hello makes its checks. 57 bytes is one less than the fixed
  // part.
  const Case cases[] = {
      {"57 bytes", Bytes(bare.begin(), bare.begin() + 57), "relay: short hello"},
      {"another magic, signed", serialize_hello(signed_hello(node, node.node_id, kMagic + 1)),
       "relay: hello magic mismatch"},
      {"another scheme", with([](Hello& h) { h.scheme = 0x0103; }), "relay: unsupported hello scheme"},
      {"empty key", with([](Hello& h) { h.public_key.clear(); }), "relay: bad hello lengths"},
      {"empty signature", with([](Hello& h) { h.signature.clear(); }), "relay: bad hello lengths"},
      {"signature cut", short_signature, "relay: bad hello lengths"},
      {"node id of another key, signed", serialize_hello(signed_hello(node, other.node_id, kMagic)),
       "relay: hello node id mismatch"},
      {"signature byte flipped", flipped, "relay: bad hello signature"},
      {"5 caps bytes announced, 3 carried", short_caps, "relay: truncated hello caps"},
      {"4 address bytes announced, 2 carried", short_addr, "relay: truncated hello addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_hello(c.payload, kMagic);
    // Stops the test if a payload is accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }

  // A payload may end right after the signature; caps and address then come back empty.
  auto ends_after_signature = check_hello(bare, kMagic);
  ASSERT_TRUE(ends_after_signature) << ends_after_signature.error().message();
  EXPECT_TRUE(ends_after_signature->caps.empty());
  EXPECT_TRUE(ends_after_signature->addr.empty());
  Bytes one_more = bare;
  one_more.push_back(9);  // too short for a caps length: ignored
  EXPECT_TRUE(check_hello(one_more, kMagic));

  const Bytes caps = {1, 0, 0, 0, 1, 0, 0, 0};
  auto full = encode_hello(node, kMagic, kTime, kNonce, caps, "198.51.100.7:28444");
  ASSERT_TRUE(full);
  full->insert(full->end(), {0xde, 0xad});  // bytes after the address are ignored
  // Reads back what encode_hello signed, and so ties the encoder and the checker together.
  auto checked = check_hello(*full, kMagic);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->node_id, node.node_id);
  EXPECT_EQ(checked->caps, caps);
  EXPECT_EQ(checked->addr, "198.51.100.7:28444");
  EXPECT_EQ(checked->nonce, kNonce);
  EXPECT_EQ(checked->unix_time, kTime);
}

}  // namespace
}  // namespace tarvel::relay
