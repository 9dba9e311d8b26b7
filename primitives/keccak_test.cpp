#include "primitives/keccak.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "primitives/test_vectors.h"

namespace primitives {
namespace {

using testing::hex_field;

// Squeezes `total` bytes in pieces of growing odd sizes, so block boundaries fall mid-piece.
template <typename Sponge>
common::Bytes squeeze_in_pieces(Sponge sponge, std::size_t total) {
  common::Bytes out(total);
  std::size_t done = 0;
  for (std::size_t piece = 1; done < total; piece += 2) {
    std::size_t n = std::min(piece, total - done);
    sponge.squeeze(std::span(out).subspan(done, n));
    done += n;
  }
  return out;
}

TEST(Keccak, KnownAnswers) {
  auto vectors = testing::load_vectors("keccak.json");
  for (const auto& c : vectors.at("cases").as_array()) {
    const common::Bytes input = hex_field(c, "input");
    const common::Bytes want128 = hex_field(c, "shake128_out_600");
    const common::Bytes want256 = hex_field(c, "shake256_out_600");
    SCOPED_TRACE(input.size());

    EXPECT_EQ(common::to_hex(sha3_256(input)), std::string(c.at("sha3_256").as_string()));
    common::Bytes out(600);
    shake128(input, out);
    EXPECT_EQ(out, want128);
    shake256(input, out);
    EXPECT_EQ(out, want256);

    // Absorbing byte by byte and squeezing in odd pieces gives the same stream.
    Shake128 incremental;
    for (std::uint8_t b : input) incremental.absorb(common::ByteSpan(&b, 1));
    EXPECT_EQ(squeeze_in_pieces(incremental, 600), want128);
    EXPECT_EQ(squeeze_in_pieces(Shake256().absorb(input), 600), want256);
  }
}

// SHA3-512 has no entry in the shared vector file; these are the published digests of "" and "abc"
// and of byte patterns (byte i = i % 251) just below, at and well past the 72-byte rate.
TEST(Keccak, Sha3_512KnownAnswers) {
  struct Case {
    std::size_t pattern_length;
    const char* text;  // used instead of the pattern when not null
    const char* digest;
  };
  const Case cases[] = {
      {0, "", "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {0, "abc", "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {71, nullptr, "3ccc850d53a1287af7b4560b2ef0d43eb5d9a80d62a0e9cf1dbc040135921104d4395168e90bfc871773ebb34bca1bd67056e1cc7dc7a48ff7c3167d389f117c"},
      {72, nullptr, "5d63f2bbe971a983ac6847480106e4e1264ee3a0befd79954914e1d86e795b2e18238f12fc5e46cb9cc78efdec610a93647cc04e1c23d8caaa6a58c21dd26c07"},
      {200, nullptr, "ea5d05f19348dd589793354793a15f37a73b4c0bb4e750b9a00757dfce2f8b65a64191bb9b137de00feef6474cfd47abf7880efbc51614a5715df12cfe0caee3"},
  };
  for (const Case& c : cases) {
    common::Bytes input;
    if (c.text != nullptr) {
      auto text = common::as_bytes(c.text);
      input.assign(text.begin(), text.end());
    } else {
      for (std::size_t i = 0; i < c.pattern_length; ++i) input.push_back(std::uint8_t(i % 251));
    }
    SCOPED_TRACE(input.size());
    EXPECT_EQ(common::to_hex(sha3_512(input)), c.digest);
  }
}

}  // namespace
}  // namespace primitives
