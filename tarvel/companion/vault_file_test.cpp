/*
 * Exercises the vault record in memory, with no file on disk. The two list tests build wallets
 * through one helper whose fixed nonce, sealed mnemonic, creation time and version make a changed
 * member stand out, and compare lists as strings of id, label and address. The two text tests
 * check the exact JSON, a round trip through the reader, and input that must be refused or read
 * despite odd letter case.
 */
#include "tarvel/companion/vault_file.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"

namespace tarvel::companion {
namespace {

VaultWallet wallet(std::string id, std::string label, std::string address) {
  return VaultWallet{.id = std::move(id), .label = std::move(label), .address = std::move(address),
                     .nonce_b64 = "n", .mnemonic_enc_b64 = "m", .created_at = "t", .version = "v"};
}

// id, label and address of every wallet, in order.
std::vector<std::string> summary(const std::vector<VaultWallet>& wallets) {
  std::vector<std::string> out;
  for (const VaultWallet& w : wallets) out.push_back(w.id + "|" + w.label + "|" + w.address);
  return out;
}

TEST(VaultFile, TidiesTheWalletList) {
  // The base of the three records below, copied before any tidying. Its padded address shows that
  // trimming reaches the listed wallet but leaves the top-level member as it was.
  VaultFile legacy_only;
  legacy_only.address = " rLegacy ";
  legacy_only.nonce_b64 = "ln";
  legacy_only.mnemonic_enc_b64 = "lm";
  legacy_only.version = "file-version";
  VaultFile legacy_and_list = legacy_only;
  legacy_and_list.wallets = {wallet("wallet-1", "Main", "rA")};
  VaultFile legacy_listed = legacy_only;
  legacy_listed.wallets = {wallet("w", "Kept", "rLegacy")};
  VaultFile legacy_incomplete = legacy_only;
  // A blank nonce counts as missing, so this legacy wallet is incomplete and must not be listed.
  legacy_incomplete.nonce_b64 = " ";

  struct Case {
    std::string name;
    VaultFile vault;
    std::vector<std::string> wallets;
    std::string address;  // the top-level address afterwards
  };
  // Only an empty top-level address is filled: the first two cases end with "rA" and "rB" from
  // their first wallet, while the legacy ones keep " rLegacy " with its spaces.
  const Case cases[] = {
      {"duplicates and blanks dropped",
       [] { VaultFile v; v.wallets = {wallet("w-7", "Seven", "rA"), wallet("x", "y", " rA "), wallet("", "", "")}; return v; }(),
       {"w-7|Seven|rA"}, "rA"},
      {"a survivor without id or label gets both",
       [] { VaultFile v; v.wallets = {wallet("", "", ""), wallet(" ", "", " rB ")}; return v; }(),
       {"wallet-1|錢包 1|rB"}, "rB"},
      {"legacy alone", legacy_only, {"wallet-legacy|舊版錢包 1|rLegacy"}, " rLegacy "},
      {"legacy first", legacy_and_list, {"wallet-legacy|舊版錢包 1|rLegacy", "wallet-1|Main|rA"}, " rLegacy "},
      {"legacy already listed", legacy_listed, {"w|Kept|rLegacy"}, " rLegacy "},
      {"legacy without its nonce", legacy_incomplete, {}, " rLegacy "},
      {"empty", VaultFile{}, {}, ""},
  };
  // Taken by value, as tidying changes the record and the cases are const.
  for (Case c : cases) {
    EXPECT_EQ(summary(tidy_vault_wallets(c.vault)), c.wallets) << c.name;
    EXPECT_EQ(c.vault.address, c.address) << c.name;
  }
  VaultFile legacy = legacy_only;
  // Refers into legacy.wallets, so that list must not change while `first` is in use.
  const VaultWallet& first = tidy_vault_wallets(legacy).front();
  EXPECT_EQ(first.version, "file-version");
  EXPECT_EQ(first.mnemonic_enc_b64, "lm");
}

TEST(VaultFile, AddsOrUpdatesAWallet) {
  VaultFile vault;
  vault.wallets = {wallet("wallet-1", "One", "rA"), wallet("wallet-2", "Two", "rB")};

  // Two wallets are listed, so n is 2 and the new one becomes "wallet-3"; the blank label turns
  // into "錢包 3" and the address loses its spaces.
  add_or_update_vault_wallet(vault, "  ", " rC ", "n3", "m3", "2026-01-01T00:00:00Z");
  EXPECT_EQ(summary(vault.wallets), (std::vector<std::string>{"wallet-1|One|rA", "wallet-2|Two|rB", "wallet-3|錢包 3|rC"}));
  EXPECT_EQ(vault.wallets[2].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(vault.wallets[2].version, kVaultWalletVersion);

  add_or_update_vault_wallet(vault, "Renamed", "rA", "n1", "m1", "2027-01-01T00:00:00Z");
  ASSERT_EQ(vault.wallets.size(), 3u);
  const VaultWallet& updated = vault.wallets[0];
  EXPECT_EQ(summary({updated}), std::vector<std::string>{"wallet-1|Renamed|rA"});
  EXPECT_EQ(updated.created_at, "t");  // kept
  EXPECT_EQ(updated.mnemonic_enc_b64, "m1");
  EXPECT_EQ(updated.version, kVaultWalletVersion);
  // The top-level members follow the wallet just changed, here the first in the list, not the last
  // one in it.
  EXPECT_EQ(vault.address, "rA");
  EXPECT_EQ(vault.nonce_b64, "n1");
  EXPECT_EQ(vault.mnemonic_enc_b64, "m1");
}

TEST(VaultFile, WritesIndentedWithEmptyMembersLeftOut) {
  VaultFile vault;
  vault.email = "a<b>&c@x.com";
  vault.network = "mainnet";
  vault.salt_b64 = "c2FsdA==";
  vault.verifier_b64 = "dg==";
  vault.created_at = "2026-01-01T00:00:00Z";
  vault.updated_at = "2026-01-02T00:00:00Z";
  vault.version = kVaultVersion;
  vault.marker = kVaultMarker;
  EXPECT_EQ(vault_file_text(vault), R"({
  "email": "a\u003cb\u003e\u0026c@x.com",
  "network": "mainnet",
  "salt_b64": "c2FsdA==",
  "verifier_b64": "dg==",
  "totp_enabled": false,
  "created_at": "2026-01-01T00:00:00Z",
  "updated_at": "2026-01-02T00:00:00Z",
  "version": "cr5t19-wallet-vault-onboarding-v1",
  "marker": "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1"
})");

  // The empty label is left out of the text and must read back as empty for the wallets to compare
  // equal.
  vault.wallets = {wallet("wallet-1", "", "rA")};
  vault.totp_secret_b32 = common::SecretString("A");
  auto again = parse_vault_file(vault_file_text(vault));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->wallets, vault.wallets);
  EXPECT_EQ(again->totp_secret_b32.view(), "A");
  // VaultFile has no equality operator, so equal text stands in for comparing the remaining
  // members.
  EXPECT_EQ(vault_file_text(*again), vault_file_text(vault));
}

TEST(VaultFile, RefusesWhatIsNotAVault) {
  // Covers empty text, a wrong outer type, members of the wrong type, and a second object after a
  // complete one.
  for (const std::string_view text : {"", "[]", "{\"email\": 5}", "{\"wallets\": {}}", "{\"totp_enabled\": \"yes\"}",
                                      "{} {}"}) {
    EXPECT_FALSE(parse_vault_file(text)) << text;
  }
  auto mixed_case = parse_vault_file(R"({"EMAIL": "u@x.com", "Totp_Enabled": true, "unknown": [1]})");
  ASSERT_TRUE(mixed_case);
  EXPECT_EQ(mixed_case->email, "u@x.com");
  EXPECT_TRUE(mixed_case->totp_enabled);
}

}  // namespace
}  // namespace tarvel::companion
