/*
 * Runs murok-wraptx as a program on artifacts assembled here and compares its streams and exit
 * status with expected text. The transfer artifact goes in on standard input and the mint's can go
 * in as an option, which covers both ways in. The expected transaction bytes come from v3_layout,
 * which builds them field by field, so the program's serializer is not checked against itself.
 */
#include "tarvel/cli/wraptx_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::cli {
namespace {

using muroknative::testing::ArtifactParts;
using testing::run_program;

// Two inputs, three outputs, fee 2500, epoch 42. Its hex (over 128 KiB, as for every real transfer) is
// longer than one program argument may be, so the program reads it from standard input.
common::Bytes transfer_artifact() {
  namespace t = muroknative::testing;
  ArtifactParts parts;
  // The header's counts agree with the lists below (two rings and two tags for two inputs, three
  // notes for three outputs), and the fee of 2500 stands both here and in the fee block. A change
  // to one needs the same change to the other.
  parts.header_bytes = t::header({.value5 = 42, .input_count = 2, .output_count = 3, .fee = 2500});
  parts.rings = {t::ring_set(1), t::ring_set(2)};
  parts.tags = {t::polyvec_container(11), t::polyvec_container(12)};
  parts.outputs = {t::output_note(1), t::output_note(2), t::output_note(3)};
  parts.fee = t::fee_block(2500);
  return parts.build();
}

// A mint's shape: no input, one output, no fee; small enough for -artifact-hex.
common::Bytes mint_artifact() {
  namespace t = muroknative::testing;
  ArtifactParts parts;
  parts.header_bytes = t::header({.value5 = 7, .input_count = 0, .output_count = 1, .fee = 0});
  // Rings, tags and the fee block are emptied by hand, while the outputs keep what ArtifactParts
  // starts with.
  parts.rings = {};
  parts.tags = {};
  parts.fee = std::nullopt;
  return parts.build();
}

// The version-3 layout written by hand: version 3, lock time, fee, then the artifact as var-bytes.
common::Bytes v3_layout(const common::Bytes& artifact, std::uint32_t lock_time, std::uint64_t fee) {
  common::ByteWriter out;
  // The fixed part is 4 + 4 + 8 = 16 bytes, little-endian, ahead of the artifact's length prefix.
  out.u32le(3).u32le(lock_time).u64le(fee);
  wire::write_var_bytes(out, artifact);
  return out.take();
}

// Returns what follows the first "key=" up to the line feed: for "fee=0\n" and "fee" the match is
// at 0, the line feed at 5, and 5 - 0 - 4 = 1 character is taken. A missing key gives an empty
// string, so the comparison in the calling test fails instead of the lookup.
std::string value_of(const std::string& lines, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  const std::size_t at = lines.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t end = lines.find('\n', at);
  return lines.substr(at + prefix.size(), end - at - prefix.size());
}

TEST(WrapTxProgram, PrintsTheWrappedTransactionWhateverTheHexPrefix) {
  const common::Bytes artifact = transfer_artifact();
  const std::string hex = common::to_hex(artifact);
  const auto bare = run_program({"murok-wraptx"}, {}, hex);
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.err, "");

  const std::string txhex = value_of(bare.out, "txhex");
  EXPECT_EQ(txhex, common::to_hex(v3_layout(artifact, 0, 2500)));
  // Hex that does not decode becomes empty bytes here, so bad output shows up as a failed parse in
  // the next assertion.
  auto parsed = muroknative::parse_murok_native_tx(common::from_hex(txhex).value_or(common::Bytes{}));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The id in the order it is stored, not reversed for display.
  EXPECT_EQ(bare.out, fmt::format("txid={}\n"
                                  "fee=2500\n"
                                  "inputs=2 outputs=3 ring_size=64 epoch=42\n"
                                  "txhex={}\n",
                                  common::to_hex(muroknative::tx_id(parsed->tx)), txhex));

  // Each variant must reduce to the same bare hex: one prefix of either case, "0x" followed by
  // "0X", and a prefix behind blanks and line ends.
  for (const std::string& variant : {"0x" + hex, "0X" + hex, "0x0X" + hex, " \n 0x" + hex + "\r\n"}) {
    const auto got = run_program({"murok-wraptx"}, {}, variant);
    // Only the first eight characters go into the message, since the whole variant is over 128
    // KiB.
    EXPECT_EQ(got.status, 0) << variant.substr(0, 8) << got.err;
    EXPECT_EQ(got.out, bare.out) << variant.substr(0, 8);
  }
}

TEST(WrapTxProgram, OptionAndStandardInputAgree) {
  const std::string hex = common::to_hex(mint_artifact());
  const auto from_option = run_program({"murok-wraptx", "-artifact-hex", " 0x" + hex + " "});
  ASSERT_EQ(from_option.status, 0) << from_option.err;
  EXPECT_NE(from_option.out.find("\nfee=0\ninputs=0 outputs=1 ring_size=64 epoch=7\n"), std::string::npos)
      << from_option.out;
  // The option is present but blank, which must send the program to standard input for the same
  // artifact.
  const auto from_stdin = run_program({"murok-wraptx", "-artifact-hex", " "}, {}, hex);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_option.out);
}

TEST(WrapTxProgram, LockTimeKeepsTheLow32Bits) {
  const common::Bytes artifact = transfer_artifact();
  // 4294967297 is 2^32 + 1, so the expected layout carries lock time 1.
  const auto got = run_program({"murok-wraptx", "-locktime", "4294967297"}, {}, common::to_hex(artifact));
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(value_of(got.out, "txhex"), common::to_hex(v3_layout(artifact, 1, 2500)));
}

TEST(WrapTxProgram, ErrorsGoToTheErrorStream) {
  const std::string hex = common::to_hex(mint_artifact());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Empty input passes the hex decoder and is refused by the parser. Adding one digit makes the
  // length odd, a decoding error, whereas removing two digits cuts off a whole byte: the hex still
  // decodes and the parser has to notice.
  const Case cases[] = {
      {{"murok-wraptx"}, "", "parse murok artifact: empty murok artifact\n"},
      {{"murok-wraptx", "-artifact-hex", " "}, " \n", "parse murok artifact: empty murok artifact\n"},
      {{"murok-wraptx", "-artifact-hex", "0X0x" + hex},
       "",
       "decode artifact hex: encoding/hex: invalid byte: U+0078 'x'\n"},
      {{"murok-wraptx", "-artifact-hex", hex + "0"}, "", "decode artifact hex: encoding/hex: odd length hex string\n"},
      {{"murok-wraptx", "-artifact-hex", hex.substr(0, hex.size() - 2)}, "", "parse murok artifact: "},
  };
  for (const Case& c : cases) {
    const auto got = run_program(c.args, {}, c.input);
    EXPECT_EQ(got.status, 1) << c.err;
    EXPECT_EQ(got.out, "") << c.err;
    // A prefix is compared because the last case fixes only the start of its message.
    EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
  }
}

}  // namespace
}  // namespace tarvel::cli
