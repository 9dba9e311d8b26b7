// The three input checks, through the built program. The wallet known answers are those of
// scripts/gen_wallet_vectors.py (an independent derivation), copied into testdata/.

#include "tarvel/cli/murok_check_commands.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/protocol/addr/bech32.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::cli {
namespace {

using testing::run_program;
using wallet::testing::text_of;
using wallet::testing::wallet_vectors;

// The first wallet of the vectors, for tests that need just one good mnemonic or address. It is a
// reference into the loaded vectors, not a copy.
const boost::json::object& zero_entropy_wallet() { return wallet_vectors().at("wallets").as_array()[0].as_object(); }

// The words one per line, or two to a line, with doubled blanks and a tab between them.
std::string spread_out(const std::string& mnemonic) {
  std::string spread = "\n  ";
  int column = 0;
  for (char c : mnemonic) {
    if (c != ' ') {
      spread.push_back(c);
      continue;
    }
    // Odd gaps become two blanks and a tab, even gaps a line end: "a b c d" turns into "\n  a
    // \tb\nc  \td\r\n\n".
    spread += (++column % 2 == 0) ? "\n" : "  \t";
  }
  return spread + "\r\n\n";
}

// The complete output expected for a vector. Tests compare it as a whole, so an extra or reordered
// line fails as well. The doubled braces are format escapes and print as single ones.
std::string derived_lines(const boost::json::object& vector, std::string_view network = "mainnet") {
  return fmt::format(
      "mnemonic_ok=true\n"
      "network={}\n"
      "wallet_class=murok-v3-mlkem\n"
      "derivation=tarvel-ringwallet-{{pqc,mlkem-seed}}-v4\n"
      "address={}\n"
      "pqc_pub_hash={}\n"
      "mlkem_pub_hash={}\n",
      network, text_of(vector.at("address")), text_of(vector.at("pqc_pub_sha256")),
      text_of(vector.at("mlkem_pub_sha256")));
}

// Each vector is derived twice from the same untidy text, once from standard input and once from a
// file, and both runs must print the same lines.
TEST(WalletDeriveCheck, DerivesTheKnownWalletsFromStdinAndFromAFile) {
  common::testing::TempDir dir;
  for (const auto& entry : wallet_vectors().at("wallets").as_array()) {
    const auto& vector = entry.as_object();
    const std::string words = spread_out(text_of(vector.at("mnemonic")));

    const auto from_stdin = run_program({"murok-wallet-derive-check"}, {}, words);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.out;
    EXPECT_EQ(from_stdin.out, derived_lines(vector));
    EXPECT_EQ(from_stdin.err, "");
    // Public material only: neither the words nor the private key appear.
    EXPECT_EQ(from_stdin.out.find(text_of(vector.at("mlkem_priv_hex"))), std::string::npos);
    // Only the opening characters are searched for, so printing just the first words would be
    // caught too.
    EXPECT_EQ(from_stdin.out.find(text_of(vector.at("mnemonic")).substr(0, 12)), std::string::npos);

    const auto path = dir.path() / "words.txt";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // program reads the file.
    std::ofstream(path) << words;
    // The blanks around the path check that the command trims the option's value.
    const auto from_file = run_program({"murok-wallet-derive-check", "-mnemonic-file", " " + path.string() + " "});
    EXPECT_EQ(from_file.status, 0) << from_file.out;
    EXPECT_EQ(from_file.out, derived_lines(vector));
  }
}

TEST(WalletDeriveCheck, AnyUnicodeWhiteSpaceSeparatesAndTheNetworkIsEchoed) {
  std::string words = text_of(zero_entropy_wallet().at("mnemonic"));
  // The search goes on from the place just replaced. The inserted bytes contain no ASCII blank, so
  // the loop ends after the last gap.
  for (std::size_t at = words.find(' '); at != std::string::npos; at = words.find(' ', at)) {
    words.replace(at, 1, "\xC2\xA0\xE3\x80\x80");  // U+00A0 NO-BREAK SPACE,
                                                   // U+3000 IDEOGRAPHIC SPACE
  }
  // The network text must come back exactly as given, blanks and capitals included, while the
  // address and the key digests stay those of the vector.
  const auto got = run_program({"murok-wallet-derive-check", "-net", " MainNet "}, {}, words);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, derived_lines(zero_entropy_wallet(), " MainNet "));
}

TEST(WalletDeriveCheck, RefusedMnemonicsEndWithStatus1) {
  std::string bad_checksum = text_of(zero_entropy_wallet().at("mnemonic"));
  // Replaces everything after the last blank. The text still has 24 words, so the count passes and
  // the checksum is what fails.
  bad_checksum.replace(bad_checksum.rfind(' ') + 1, std::string::npos, "ban");
  common::testing::TempDir dir;
  const std::string missing = (dir.path() / "none.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The cases also fix the order of the checks. A further "ban" in front makes 25 words, and the
  // count is reported, not the checksum. The last input is 65537 blanks, one byte over the limit:
  // it holds no words, yet the size is what gets reported.
  const Case cases[] = {
      {{}, bad_checksum, "wallet mnemonic checksum mismatch"},
      {{}, "", "wallet mnemonic requires 24 words"},
      {{}, "ban " + bad_checksum, "wallet mnemonic requires 24 words"},
      {{"-mnemonic-file", missing}, "", "open " + missing + ": no such file or directory"},
      {{"-mnemonic-file", dir.path().string()}, "", "read " + dir.path().string() + ": is a directory"},
      {{}, std::string(64 * 1024 + 1, ' '), "read stdin: input too large"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"murok-wallet-derive-check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = run_program(args, {}, c.input);
    EXPECT_EQ(got.status, 1) << c.error;
    EXPECT_EQ(got.out, "mnemonic_ok=false\nerror=" + c.error + "\n");
  }
}

TEST(AddressCheck, DecodesARingAddressWithBlanksAround) {
  // The blanks are not counted in address_chars. The 1184 key bytes are 9472 bits and need 1895
  // bech32 characters at five bits each; the prefix, the separator and the checksum are among the
  // remaining ones.
  const auto got = run_program({"murok-address-check", " \t" + text_of(zero_entropy_wallet().at("address")) + "\n "});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out,
            "address_ok=true\n"
            "network=mainnet\n"
            "hrp=tvlr\n"
            "address_class=murok-v3-mlkem\n"
            "address_chars=1907\n"
            "mlkem_pub_len=1184\n"
            "usable_for_mining=true\n");
}

TEST(AddressCheck, RefusalsAndUsage) {
  const std::string address = text_of(zero_entropy_wallet().at("address"));
  auto decoded = addr::decode_bech32(address);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The same data encoded again under another prefix gets a checksum valid for that prefix, so the
  // prefix alone is left to refuse.
  auto other_prefix = addr::encode_bech32("tvlx", decoded->data);
  ASSERT_TRUE(other_prefix);

  const auto refused = run_program({"murok-address-check", *other_prefix});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "address_ok=false\nerror=hrp mismatch: got=tvlx want=tvlr\n");
  // Changes the last character, which belongs to the checksum. Only the start of the output is
  // compared, so the wording of this error stays open.
  const auto garbled = run_program({"murok-address-check", address.substr(0, address.size() - 1) + "q"});
  EXPECT_EQ(garbled.status, 1);
  EXPECT_TRUE(garbled.out.starts_with("address_ok=false\nerror=")) << garbled.out;

  // No address, options without an address, and two addresses: each misses the one positional
  // argument that the command wants.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"murok-address-check"},
                                               {"murok-address-check", "-net", "mainnet"},
                                               {"murok-address-check", address, address}}) {
    const auto usage = run_program(args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "usage: tarvel murok-address-check -net mainnet <tvlr1...>\n");
  }
}

TEST(MigrationStatus, UpgradesApplyFromTheirHeights) {
  struct Case {
    std::string height;
    std::int64_t value;
    bool active;
  };
  // With every activation at 0, height -1 is the last inactive height and 0 the first active one.
  // "0x10" shows that the option takes hexadecimal, while the output is decimal.
  for (const Case& c : {Case{"-1", -1, false}, Case{"0", 0, true}, Case{"0x10", 16, true}}) {
    // The output still says network=mainnet, because that line comes from the loaded parameters
    // and not from -net.
    const auto got = run_program({"murok-migration-status", "-net", "other", "-height", c.height});
    EXPECT_EQ(got.status, 0);
    // The v2 line is the exact opposite of the others here: with sunset 0 it is allowed only below
    // height 0, where no upgrade is active yet.
    EXPECT_EQ(got.out, fmt::format("network=mainnet\n"
                                   "height={}\n"
                                   "pqc_active={} activation=0\n"
                                   "muroknative_v2_active={} activation=0\n"
                                   "murok_v3_active={} activation=0\n"
                                   "muroknative_v2_allowed={} sunset=0\n"
                                   "active_backend=murok_mlkem_plus_mandatory_muroknative_verifier\n"
                                   "pq_only_privacy_backend=true\n",
                                   c.value, c.active, c.active, c.active, !c.active));
  }
}

// The clean mainnet refuses to move its heights through the environment; the checks report that
// refusal instead of answering for parameters the node would not run with.
TEST(MurokChecks, RefusedEnvironmentOverridesAreReported) {
  const std::string refusal =
      "clean mainnet refuses activation/sunset override TARVEL_MUROK_V3_ACTIVATION_HEIGHT=5 "
      "marker=TARVEL_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_CR5F=1";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  // The address and the mnemonic are good ones, so the environment is the only possible cause of
  // refusal. The migration command prints the error alone, the other two put their verdict line
  // first.
  const Case cases[] = {
      {{"murok-migration-status"}, "", "error=" + refusal + "\n"},
      {{"murok-address-check", text_of(zero_entropy_wallet().at("address"))},
       "",
       "address_ok=false\nerror=" + refusal + "\n"},
      {{"murok-wallet-derive-check"}, text_of(zero_entropy_wallet().at("mnemonic")),
       "mnemonic_ok=false\nerror=" + refusal + "\n"},
  };
  for (const Case& c : cases) {
    const auto got = run_program(c.args, {"TARVEL_MUROK_V3_ACTIVATION_HEIGHT=5"}, c.input);
    EXPECT_EQ(got.status, 1) << c.args[0];
    EXPECT_EQ(got.out, c.out);
  }
}

}  // namespace
}  // namespace tarvel::cli
