/*
 * Pins the format of genesis.json and its place on disk. The compiled genesis is encoded and
 * compared with a literal text, then decoded back, so a change in member order, spacing or number
 * format shows up at once. Further tests cover lenient decoding, the limits of the number fields,
 * and a write and read through a temporary directory.
 */
#include "tarvel/state/chain/genesis_json.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/genesis_import_test_support.h"

namespace tarvel::chain {
namespace {

using testing::mainnet;

// The compiled genesis as described in genesis.json, byte for byte.
constexpr std::string_view kCompiledGenesisJson = R"({
  "net": "mainnet",
  "chain_id": "tarvel-v3-pq-clean-mainnet",
  "magic": 4107446721,
  "default_port": 28444,
  "time": 1736640000,
  "bits": 504365055,
  "nonce": 786668,
  "coinbase_tx_hex": "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1a1954617276656c207632206d61696e6e65742067656e65736973ffffffff0100f2052a01000000015100000000",
  "merkle_root_le": "007eef06aa6516500d8839be7792085f009675bac62e6a4890ff20988835d4d8",
  "genesis_hash_le": "96f4af2ad0408dcbac1d64b746cabd1d817f16e17c83ce4bff500e27650f0000"
})";

// Positional like the struct, so a member added to or moved in GenesisJson must be followed here.
GenesisJson compiled_description() {
  const params::ChainParams params = mainnet();
  return {params.net,
          params.chain_id,
          params.magic,
          params.default_port,
          params.genesis_time,
          params.genesis_bits,
          params.genesis_nonce,
          params.genesis_coinbase_tx_hex,
          params.genesis_merkle_root_hex,
          params.genesis_hash_hex};
}

TEST(GenesisJson, EncodesTheTenKeysInOrderWithoutAFinalNewline) {
  EXPECT_EQ(encode_genesis_json(compiled_description()), kCompiledGenesisJson);
  auto decoded = decode_genesis_json(kCompiledGenesisJson);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, compiled_description());
}

TEST(GenesisJson, DecodesKeysWithoutCaseAndLeavesMissingOnesZero) {
  // Covers four rules in one text: names in other letter cases match, the unknown "extra" is
  // skipped even though it holds an array, null leaves the nonce at 0, and absent members stay
  // zero or empty.
  auto decoded = decode_genesis_json(R"({"NET":"mainnet","Chain_ID":"c","TIME":7,"extra":[1,2],"Nonce":null})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->net, "mainnet");
  EXPECT_EQ(decoded->chain_id, "c");
  EXPECT_EQ(decoded->time, 7u);
  EXPECT_EQ(decoded->magic, 0u);
  EXPECT_EQ(decoded->nonce, 0u);
  EXPECT_EQ(decoded->coinbase_tx_hex, "");
}

TEST(GenesisJson, RefusesNumbersBeyondTheirFieldAndMalformedText) {
  // 4294967296 and 65536 are each one above the largest value of their field. Bits given as a hex
  // string are refused, not converted. The unclosed object is 16 bytes long, so its error points
  // at byte 16, just past the end.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"time":4294967296})", "json: cannot unmarshal number 4294967296 into time of type uint32"},
           {R"({"default_port":65536})", "json: cannot unmarshal number 65536 into default_port of type uint16"},
           {R"({"magic":-1})", "json: cannot unmarshal number -1 into magic of type uint32"},
           {R"({"bits":"0x1e0fffff"})", "json: cannot unmarshal string into bits of type uint32"},
           {R"({"nonce":1.5})", "json: cannot unmarshal number 1.5 into nonce of type uint32"},
           {R"({"net":"mainnet")", "invalid json at byte 16: incomplete JSON"},
           {R"([])", "json: cannot unmarshal array into value of type object"},
       }) {
    auto decoded = decode_genesis_json(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), error);
  }
  // The largest values that fit, the other side of the limits above.
  auto widest = decode_genesis_json(R"({"time":4294967295,"default_port":65535})");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->time, 4294967295u);
  EXPECT_EQ(widest->default_port, 65535);
}

TEST(GenesisJsonFile, WritesUnderTheNetworkFolderWithMode0644) {
  common::testing::TempDir dir;
  const params::ChainParams params = mainnet();
  GenesisJson odd = compiled_description();
  odd.genesis_hash_le = "not a hash";  // written as given
  // Neither "data" nor "mainnet" below it exists yet, so the write has to create both levels.
  ASSERT_TRUE(write_genesis_json_from_struct(params, dir.path() / "data", odd));
  const auto path = dir.path() / "data" / "mainnet" / "genesis.json";
  EXPECT_EQ(genesis_json_path(params, dir.path() / "data"), path);
  EXPECT_EQ(testing::file_text(path), encode_genesis_json(odd));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The process umask takes bits away from the requested mode: 022 leaves 0644, while 077 leaves
  // 0600. umask can only be read by setting it, so the lambda sets 0 and puts the old value back
  // at once.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());

  auto read = read_genesis_json_file(params, dir.path() / "data");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, odd);
  auto missing = read_genesis_json_file(params, dir.path() / "none");
  ASSERT_FALSE(missing);
  // The kind of error is checked, not its text: a caller can tell a missing file from an
  // unreadable one.
  EXPECT_TRUE(missing.error().is(common::kNotExistError));
}

}  // namespace
}  // namespace tarvel::chain
