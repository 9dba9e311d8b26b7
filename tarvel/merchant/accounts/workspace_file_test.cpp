// The workspace export file: sealing, every refusal of the opener in its order, and file names.
#include "common/expected_test_support.h"
#include "tarvel/merchant/accounts/workspace_file.h"

#include <filesystem>
#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/testdata_dir_test_support.h"
#include "primitives/aead.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/merchant_test_support.h"

namespace tarvel::merchant {
namespace {

// Has no blanks at its ends, so the key that comes back, trimmed by the builder, can be compared
// with it directly.
constexpr std::string_view kKey = "tvl_key_0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPassword = "file password";
const common::Time kNow = common::Time::from_unix(1'800'000'000);  // 2027-01-15T08:00:00Z

const Merchant kShop{.id = "mrc_0123456789abcdef01234567", .name = "Acme Shop"};
// The second wallet has neither label nor kind, which lets the expected texts show those keys left
// out.
const std::vector<WalletRecord> kWallets = {
    {.id = "wal_1", .label = "Till", .address = "tvl1first", .kind = "non_custodial"},
    {.id = "wal_2", .address = "tvl1second"},
};

// Salt and nonce come from the default random source, so no two results are alike and tests can
// only compare the parts around them. EXPECT does not stop the function, hence the empty file on
// failure instead of reading a result that is not there.
WorkspaceExportFile build(std::string_view label = "Q1 backup") {
  auto file = build_workspace_export_file(kKey, &kShop, kWallets, kPassword, label, kNow);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return file ? std::move(*file) : WorkspaceExportFile{};
}

// Seals `plaintext` into `file` as the file's own sealing does, at the lowest accepted count, so a
// row can reach the checks after the tag.
void reseal(WorkspaceExportFile& file, std::string_view plaintext) {
  // Fixed bytes are enough here, because the opener reads salt and nonce from the file and does
  // not care how they were chosen.
  const common::Bytes salt(16, 7);
  const common::Bytes nonce(12, 9);
  // Sealed under kPassword, so whoever calls this must open the file with that password. It has no
  // blanks at its ends and needs no trimming to match the key the opener derives.
  const common::Bytes key = pbkdf2_sha256(common::as_bytes(kPassword), salt, kMinWorkspaceImportIterations, 32);
  // Takes the merchant id the file has at this moment; changing it after the call would make the
  // tag check fail. The version is spelled out, so a changed constant shows up as rows that fail
  // at the tag.
  const std::string aad = file.merchant.id + "|tarvel-workspace-export-v1";
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key.data(), 32), primitives::AeadNonce(nonce.data(), 12),
                                      common::as_bytes(aad), common::as_bytes(plaintext));
  // Leaves only this helper on failure, not the test that called it; gtest allows it here because
  // the function returns void.
  ASSERT_TRUE(sealed);
  const common::Base64& b64 = common::Base64::standard();
  // Has to be the count used for the key above. The file still carries 210,000 from its build, and
  // with that the opener would derive another key.
  file.encryption.iterations = kMinWorkspaceImportIterations;
  file.encryption.salt_b64 = b64.encode(salt);
  file.encryption.nonce_b64 = b64.encode(nonce);
  file.ciphertext_b64 = b64.encode(*sealed);
}

TEST(WorkspaceFile, SealsTheKeyAndOpensWithThePassword) {
  const WorkspaceExportFile file = build(" Q1 backup ");
  const auto text = common::to_json(file);
  ASSERT_TRUE(text);
  const std::string expected_head =
      R"({"version":"tarvel-workspace-export-v1","type":"workspace_export","exported_at":"2027-01-15T08:00:00Z",)"
      R"("label":"Q1 backup","merchant":{"id":"mrc_0123456789abcdef01234567","name":"Acme Shop"},)"
      R"("wallets":[{"id":"wal_1","label":"Till","address":"tvl1first","kind":"non_custodial"},)"
      R"({"id":"wal_2","address":"tvl1second"}],"encryption":{"kdf_algorithm":"PBKDF2-HMAC-SHA256",)"
      R"("iterations":210000,"salt_b64":")";
  // The comparison stops at the opening quote of the salt, since what follows is random. The fixed
  // stretches between the random values are then searched for one by one.
  EXPECT_TRUE(text->starts_with(expected_head)) << *text;
  EXPECT_NE(text->find(R"("cipher_algorithm":"AES-256-GCM","nonce_b64":")"), std::string::npos);
  EXPECT_NE(text->find(R"("plaintext_schema":"workspace_export_plaintext_v1","password_required":true},)"
                       R"("ciphertext_b64":")"),
            std::string::npos);
  // The readable key must not occur anywhere in the saved text.
  EXPECT_EQ(text->find(std::string(kKey)), std::string::npos);

  // The file read back from its text opens; the plaintext is the compact record in its order.
  auto value = common::json_view::parse(*text);
  ASSERT_TRUE(value);
  WorkspaceExportFile read;
  ASSERT_TRUE(read_json(*value, read));
  // The blanks around the password show that it is trimmed on opening.
  auto opened = decrypt_workspace_export_file(&read, " file password ");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->api_key.view(), kKey);
  EXPECT_EQ(opened->merchant.id, kShop.id);
  EXPECT_EQ(opened->wallets.size(), 2u);
  // Comparing the whole text fixes the order of the sealed keys and shows that the wallets come
  // back in their order, with the empty members still left out.
  EXPECT_EQ(*common::to_json(*opened),
            R"({"version":"tarvel-workspace-export-v1","exported_at":"2027-01-15T08:00:00Z",)"
            R"("merchant":{"id":"mrc_0123456789abcdef01234567","name":"Acme Shop"},)"
            R"("wallets":[{"id":"wal_1","label":"Till","address":"tvl1first","kind":"non_custodial"},)"
            R"({"id":"wal_2","address":"tvl1second"}],"api_key":")" + std::string(kKey) +
                R"(","note":"This file only unlocks the workspace session. Live balances, pending, frozen, and )"
                R"(preparation state still come from the server runtime."})");

  // Two files of one key differ in salt and nonce.
  const WorkspaceExportFile again = build();
  // The password, key and time are the same in both builds, so a difference can only come from the
  // random source.
  EXPECT_NE(again.encryption.salt_b64, file.encryption.salt_b64);
  EXPECT_NE(again.encryption.nonce_b64, file.encryption.nonce_b64);
}

// A file sealed apart from this code (scripts/gen_workspace_file_vectors.py): the same salt and
// nonce give the same text byte for byte, and that text opens here.
TEST(WorkspaceFile, KnownAnswer) {
  auto text = common::read_file(std::filesystem::path(TESTDATA_DIR) / "workspace_file_vectors.json", 1 << 16);
  ASSERT_TRUE(text.has_value());
  const boost::json::object vector = boost::json::parse(*text).as_object();
  // Throws when the name is absent or its value is not a string, which gtest reports as a failure
  // of this test.
  const auto field = [&](std::string_view name) { return std::string(vector.at(name).as_string()); };
  common::Bytes draws = common::from_hex(field("salt_hex")).value();
  const common::Bytes nonce = common::from_hex(field("nonce_hex")).value();
  // Salt first, then nonce, because the builder fills them in that order; the other way round the
  // key and the text would both differ.
  draws.insert(draws.end(), nonce.begin(), nonce.end());
  testing::ScriptedRandom random(draws);

  // Merchant, wallets and label come from here and not from the vector file, so changing kShop or
  // kWallets breaks this test until the vectors are made anew.
  auto built = build_workspace_export_file(field("api_key"), &kShop, kWallets, field("password"), "Q1 backup",
                                           common::Time::from_unix(vector.at("exported_unix").as_int64()), random);
  ASSERT_TRUE(built) << built.error().message();
  // Equal text covers the key derivation, the additional data, the ciphertext with its tag, the
  // base64 form and the order of the keys all at once.
  EXPECT_EQ(common::to_json(*built).value(), field("file_text"));

  const std::string file_text = field("file_text");  // the parsed view points into it
  auto value = common::json_view::parse(file_text);
  ASSERT_TRUE(value);
  WorkspaceExportFile file;
  ASSERT_TRUE(read_json(*value, file));
  auto opened = decrypt_workspace_export_file(&file, field("password"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(common::to_json(*opened).value(), field("plaintext"));
}

// Each refused row still has the faults that are checked later, so it proves the order as well as
// the text: the first lacks merchant, key and password, the second key and password, the third
// only a long enough password.
TEST(WorkspaceFile, BuildRefusesInOrder) {
  const auto error = [](std::string_view key, const Merchant* merchant, std::string_view password) {
    auto file = build_workspace_export_file(key, merchant, {}, password, "", kNow);
    return file ? std::string() : file.error().message();
  };
  EXPECT_EQ(error(" ", nullptr, ""), "merchant required");
  EXPECT_EQ(error(" ", &kShop, ""), "workspace api key missing");
  // Nine bytes as given but seven after trimming, one below the limit; the next row has exactly
  // eight and is accepted.
  EXPECT_EQ(error(kKey, &kShop, " 1234567 "), "workspace file password must be at least 8 characters");
  EXPECT_EQ(error(kKey, &kShop, "12345678"), "");
}

TEST(WorkspaceFile, OpenerRefusesEachFaultWithItsText) {
  const std::string file_id = kShop.id;
  struct Case {
    std::string_view name;
    // Gets both the file and the password, so a row can spoil either one.
    std::function<void(WorkspaceExportFile&, std::string&)> edit;
    std::string error;  // empty: opens
  };
  // Rows follow the order of the opener's checks, and each changes a valid file. The version text
  // is quoted untrimmed, hence two spaces after the colon. The iteration rows lie one step outside
  // each bound. The rows for the plaintext and the API key must seal again, because those checks
  // are reached only once the tag has been accepted.
  const Case cases[] = {
      {"version", [](auto& f, auto&) { f.version = " v2 "; }, "unsupported workspace export version:  v2 "},
      {"type", [](auto& f, auto&) { f.type = "backup"; }, "invalid workspace export type"},
      {"password", [](auto&, auto& p) { p = "  "; }, "workspace file password required"},
      {"kdf", [](auto& f, auto&) { f.encryption.kdf_algorithm = "scrypt"; }, "unsupported workspace export kdf"},
      {"cipher", [](auto& f, auto&) { f.encryption.cipher_algorithm = "AES-128-GCM"; },
       "unsupported workspace export cipher"},
      {"empty salt", [](auto& f, auto&) { f.encryption.salt_b64 = ""; }, "invalid workspace export salt"},
      {"salt", [](auto& f, auto&) { f.encryption.salt_b64 = "*"; }, "invalid workspace export salt"},
      {"nonce", [](auto& f, auto&) { f.encryption.nonce_b64 = "AAAAAAAAAAAAAAAAAAAA"; }, "invalid workspace export nonce"},
      {"ciphertext", [](auto& f, auto&) { f.ciphertext_b64 = "%"; }, "invalid workspace export ciphertext"},
      {"9999 rounds", [](auto& f, auto&) { f.encryption.iterations = 9'999; }, "invalid workspace export iterations"},
      {"too many rounds", [](auto& f, auto&) { f.encryption.iterations = 10'000'001; },
       "invalid workspace export iterations"},
      {"wrong password", [](auto&, auto& p) { p = "other password"; },
       "workspace file password incorrect or file corrupted"},
      {"merchant id", [](auto& f, auto&) { f.merchant.id = "mrc_other"; },
       "workspace file password incorrect or file corrupted"},
      {"plaintext", [](auto& f, auto&) { reseal(f, R"({"api_key": 5})"); }, "workspace export plaintext invalid"},
      {"api key", [](auto& f, auto&) { reseal(f, R"({"api_key": " "})"); }, "workspace export missing api key"},
      {"lower-case names", [](auto& f, auto&) {
         // Blanks and letter case are both changed here, and neither counts as a different
         // algorithm.
         f.encryption.kdf_algorithm = " pbkdf2-hmac-sha256 ";
         f.encryption.cipher_algorithm = "aes-256-gcm";
       }, ""},
      {"clear name and wallets", [](auto& f, auto&) {
         // Neither change touches the additional data, so the file still opens.
         f.merchant.name = "Renamed";
         f.wallets.clear();
       }, ""},
  };
  // Built once and copied for each row, because every build derives a key with 210,000 rounds.
  const WorkspaceExportFile original = build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceExportFile file = original;
    std::string password(kPassword);
    c.edit(file, password);
    auto opened = decrypt_workspace_export_file(&file, password);
    // A file that opens gives an empty text, so one comparison serves refused and accepted rows
    // alike.
    EXPECT_EQ(opened ? std::string() : opened.error().message(), c.error);
    if (opened) {
      // Matters for the row that clears the outer list: the file then names no wallets, yet two
      // come back.
      EXPECT_EQ(opened->wallets.size(), 2u);  // the sealed list counts
    }
  }
  // Stands outside the table because its rows edit a file by reference and cannot express a
  // missing one.
  EXPECT_EQ(common::testing::error_of(decrypt_workspace_export_file(nullptr, kPassword)).message(),
            "workspace export package missing");

  // A plaintext without a merchant id takes the file's.
  WorkspaceExportFile anonymous = original;
  // The sealed text has no merchant at all, so its id stays empty and the file's reference is
  // used, name included.
  reseal(anonymous, R"({"api_key":"tvl_key_x"})");
  auto opened = decrypt_workspace_export_file(&anonymous, kPassword);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->merchant.id, file_id);
  EXPECT_EQ(opened->merchant.name, "Acme Shop");
}

TEST(WorkspaceFile, ReadsTheFileLikeItsRecordAndIgnoresTheConsolesAdditions) {
  const std::string text = *common::to_json(build());
  // Drops the closing brace, adds more keys and closes the object again. The added value has its
  // own "version" and "iterations" inside, which must not be taken for those of the file.
  const std::string with_vault = text.substr(0, text.size() - 1) +
                                 R"(,"contains_encrypted_recovery_vault":true,"encrypted_recovery_vault":)"
                                 R"({"version":1,"kdf":{"iterations":250000}},"recovery_backup_marker":"x"})";
  WorkspaceExportFile read;
  ASSERT_TRUE(read_json(*common::json_view::parse(with_vault), read));
  EXPECT_TRUE(decrypt_workspace_export_file(&read, kPassword).has_value());

  WorkspaceExportFile mismatched;
  // A number written as a string is refused, not converted; the next line gives an object where a
  // list belongs.
  EXPECT_FALSE(read_json(*common::json_view::parse(R"({"encryption":{"iterations":"210000"}})"), mismatched));
  EXPECT_FALSE(read_json(*common::json_view::parse(R"({"wallets":{}})"), mismatched));
}

TEST(WorkspaceFile, FileNamesAreSanitisedAndStamped) {
  // In the "caf" row the two bytes of the accented letter make one dash and the space makes
  // another. In "a/../b" the dots are allowed and separate the two slashes, so each slash gives
  // its own dash.
  const std::pair<std::string_view, std::string_view> sanitised[] = {
      {"Acme Shop", "acme-shop"},
      {"  --Q1 backup!!..  ", "q1-backup"},
      {"###", ""},
      {"a/../b", "a-..-b"},
      {"Grüße  Ü", "gr-e"},
      {"caf\xc3\xa9 bar", "caf--bar"},
      {"x.tar_gz", "x.tar_gz"},
  };
  for (const auto& [text, expected] : sanitised) EXPECT_EQ(sanitize_workspace_filename(text), expected) << text;

  const std::string sixty(60, 'q');
  EXPECT_EQ(sanitize_workspace_filename(sixty), std::string(48, 'q'));
  // The cut can leave a mark at its end, which is trimmed again.
  EXPECT_EQ(sanitize_workspace_filename(std::string(47, 'a') + "-bcd"), std::string(47, 'a'));

  // The name sanitises to nothing, so the id takes its place; the merchant below has neither and
  // falls through to "workspace".
  const Merchant marks{.id = "mrc_0123", .name = "###"};
  const Merchant nameless{};
  const struct {
    const Merchant* merchant;
    std::string_view label;
    std::string expected;
  } names[] = {
      {&kShop, "Q1 backup", "acme-shop-q1-backup-20270115-080000.tarvelws.json"},
      {&kShop, "", "acme-shop-20270115-080000.tarvelws.json"},
      {&marks, "", "mrc_0123-20270115-080000.tarvelws.json"},
      {&nameless, "", "workspace-20270115-080000.tarvelws.json"},
      {nullptr, "###", "workspace-20270115-080000.tarvelws.json"},
      {&kShop, sixty, "acme-shop-" + std::string(48, 'q') + "-20270115-080000.tarvelws.json"},
  };
  for (const auto& n : names) EXPECT_EQ(suggested_workspace_export_filename(n.merchant, n.label, kNow), n.expected);
  // The length limit belongs to file names only: the label stored in the file keeps all 60
  // characters.
  EXPECT_EQ(build(sixty).label, sixty);
}

}  // namespace
}  // namespace tarvel::merchant
