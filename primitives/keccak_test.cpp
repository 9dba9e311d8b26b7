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

}  // namespace
}  // namespace primitives
