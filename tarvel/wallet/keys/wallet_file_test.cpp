/*
 * Checks the wallet-file functions against a real file system: a test makes its own temporary
 * directory, puts a wallet there through the library or as hand-written JSON, calls load, save,
 * ensure or open, and then looks at both the returned config and the bytes left on disk. Expected
 * words, keys and addresses come from the shared vectors through known_entropy and known_config.
 * Comparing the file's text before and after a call is how the tests show that a refused or
 * needless operation wrote nothing. Tests share no files, but one changes process-wide limits for
 * a moment and one forks.
 */
#include "tarvel/wallet/keys/wallet_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/store/sqlite_store.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

namespace fs = std::filesystem;

// The static copy is made on the first call and lives until the process ends, so the returned
// reference and pointers taken from it stay valid. Selecting from an empty environment keeps
// variables set on the test machine from changing the chain.
const params::ChainParams& mainnet() {
  static const params::ChainParams chain = *params::active(params::empty_env());
  return chain;
}

// A failed read is recorded as a test failure and gives an empty string, so the caller runs on.
// The cap of 1 << 20 bytes equals kMaxWalletFileBytes.
std::string file_text(const fs::path& path) {
  auto text = common::read_file(path, 1 << 20);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller reads it. Old content is truncated, and a new file's mode follows
// the umask rather than being 0600.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the nine permission bits and drops the file type, so a private regular file gives
// exactly 0600. After a failed stat the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// A wallet of the generator's second entropy: known words and keys.
const boost::json::value& known_wallet() { return testing::wallet_vectors().at("wallets").as_array()[1]; }
common::Bytes known_entropy() { return *common::from_hex(testing::text_of(known_wallet().at("entropy"))); }

// A cheap scrypt cost, so passphrase tests stay fast.
WalletOptions passphrase_options(const common::SecretBytes& passphrase, common::RandomSource& random) {
  WalletOptions options;
  // Only the addresses are kept, so the passphrase and the random source must both outlive the
  // returned options.
  options.passphrase = &passphrase;
  options.random = &random;
  // N = 1024, r = 8, p = 1 needs about 128 * 1024 * 8 bytes, or 1 MiB, for a derivation.
  options.scrypt_cost = {1024, 8, 1};
  return options;
}

// The plain file an older version wrote: every value in the clear.
std::string legacy_file(const RingWalletConfig& config, bool with_mlkem = true) {
  // Built by hand because save_ring_wallet would seal the secrets. There is no db_path, so loading
  // must supply the default. Values are not JSON-escaped, which suits hex, addresses and plain
  // words only.
  std::string text = "{\n  \"address\": \"" + config.address + "\",\n";
  text += "  \"pqc_priv_hex\": \"" + std::string(secret_text(config.pqc_priv_hex)) + "\",\n";
  text += "  \"pqc_pub_hex\": \"" + config.pqc_pub_hex + "\",\n";
  // The mnemonic comes last and carries no comma, so leaving out this pair still gives valid JSON.
  if (with_mlkem) {
    text += "  \"mlkem_priv_hex\": \"" + std::string(secret_text(config.mlkem_priv_hex)) + "\",\n";
    text += "  \"mlkem_pub_hex\": \"" + config.mlkem_pub_hex + "\",\n";
  }
  text += "  \"mnemonic\": \"" + std::string(secret_text(config.mnemonic)) + "\"\n}\n";
  return text;
}

// Options whose warnings are appended to `warnings`.
WalletOptions collecting_warnings(std::string& warnings) {
  WalletOptions options;
  // The lambda holds a reference, so the string must outlive the options. Lines are joined without
  // a separator, which is enough for substring and emptiness checks.
  options.warn = [&warnings](std::string_view line) { warnings += line; };
  return options;
}

RingWalletConfig known_config() {
  return *create_ring_wallet_config_from_entropy(&mainnet(), known_entropy());
}

// The config must hold real secrets: find of an empty string returns 0 and would fail the check,
// and substr(64, 64) throws on a shorter key. Rho is 32 bytes, or 64 hex digits, so that slice
// covers bytes 32 to 63 of the private key. Twenty characters of the mnemonic are enough to catch
// a partial leak too.
void expect_no_plain_secrets(const std::string& text, const RingWalletConfig& config) {
  EXPECT_EQ(text.find(secret_text(config.mnemonic).substr(0, 20)), std::string::npos);
  // The private key begins with rho, which the public key shares; look past it.
  EXPECT_EQ(text.find(secret_text(config.pqc_priv_hex).substr(64, 64)), std::string::npos);
  EXPECT_EQ(text.find(secret_text(config.mlkem_priv_hex)), std::string::npos);
}

TEST(WalletFile, CreatedWalletIsPrivateSealedAndReopens) {
  common::testing::TempDir temp;
  // Neither folder exists yet, so creation has to make the parent as well.
  const fs::path dir = temp.path() / "w" / "nested";
  testing::CountingRandom random;
  WalletOptions options;
  options.random = &random;
  auto created = create_ring_wallet_from_entropy(dir, &mainnet(), known_entropy(), options);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const fs::path path = dir / kWalletFileName;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / kKeyFileName), 0600u);
  const std::string text = file_text(path);
  expect_no_plain_secrets(text, *created);
  EXPECT_NE(text.find("\"pqc_priv_hex\": \"enc:v1:"), std::string::npos);
  EXPECT_NE(text.find("\"db_path\": \"ringwallet.sqlite\""), std::string::npos);  // beside the file, wherever it moves
  // rfind with position 0 can match only at the start, so this is a prefix test; it also pins the
  // address as the first member.
  EXPECT_EQ(text.rfind("{\n  \"address\": \"tvlr1", 0), 0u);
  EXPECT_EQ(text.back(), '\n');

  // Default options carry no passphrase, so the secrets can be opened only through the key file
  // that creation left beside the wallet.
  auto loaded = load_ring_wallet(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->address, testing::text_of(known_wallet().at("address")));
  EXPECT_EQ(secret_text(loaded->mnemonic), testing::text_of(known_wallet().at("mnemonic")));
  EXPECT_EQ(secret_text(loaded->pqc_priv_hex), secret_text(created->pqc_priv_hex));
  EXPECT_EQ(secret_text(loaded->mlkem_priv_hex), secret_text(created->mlkem_priv_hex));
  // Loading returns the name as stored; turning it into a full path is left to
  // wallet_database_path.
  EXPECT_EQ(loaded->db_path, kWalletDatabaseName);

  // A second creation refuses to replace the wallet.
  auto again = create_ring_wallet_from_entropy(dir, &mainnet(), common::Bytes(32, 3), options);
  // The second attempt used other entropy (32 bytes of 3), so a replaced wallet would show up as
  // changed text below.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(common::kExistError));
  EXPECT_EQ(file_text(path), text);
}

TEST(WalletFile, PlainLegacyFileLoadsAndIsSealedOnSave) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  const RingWalletConfig config = known_config();
  write_text(path, legacy_file(config));

  auto loaded = load_ring_wallet(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(secret_text(loaded->mnemonic), secret_text(config.mnemonic));
  EXPECT_EQ(loaded->db_path, kWalletDatabaseName);  // absent db_path
  // Nothing in the file was sealed, so loading had no protection to remember; the save below has
  // to set one up.
  EXPECT_FALSE(loaded->protection);

  ASSERT_TRUE(save_ring_wallet(path, &*loaded).has_value());
  const std::string text = file_text(path);
  expect_no_plain_secrets(text, config);
  // write_text left the mode to the umask; 0600 here shows that saving does not carry over the old
  // file's mode.
  EXPECT_EQ(mode_of(path), 0600u);
  auto reloaded = load_ring_wallet(path);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(secret_text(reloaded->pqc_priv_hex), secret_text(config.pqc_priv_hex));
}

TEST(WalletFile, SaveLeavesOutEmptyKeysAndRefusesNoConfig) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  RingWalletConfig config;
  config.address = "tvlr1x";
  ASSERT_TRUE(save_ring_wallet(path, &config).has_value());
  // The whole text is compared, so an empty key written as "" would fail. The db_path was not set
  // above, yet the default name is written.
  EXPECT_EQ(file_text(path), "{\n  \"address\": \"tvlr1x\",\n  \"db_path\": \"ringwallet.sqlite\"\n}\n");
  EXPECT_EQ(error_of(save_ring_wallet(path, nullptr)).message(), "nil ringwallet config");
}

TEST(WalletFile, SaveFailingBeforeTheRenameLeavesTheOldFile) {
  common::testing::TempDir temp;
  const fs::path dir = temp.path();
  const fs::path path = dir / kWalletFileName;
  auto config = create_ring_wallet_from_entropy(dir, &mainnet(), known_entropy());
  ASSERT_TRUE(config.has_value());
  const std::string before = file_text(path);

  // A file-size limit makes the write of the temporary file fail, also for root.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with EFBIG, which the save can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. The file is
  // sure to cross 512 bytes: the ML-KEM public key alone is 1184 bytes, or 2368 hex digits.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  config->address = "tvlr1changed";
  auto saved = save_ring_wallet(path, &*config);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are process-wide, so they are put back before this assertion, which
  // may leave the test early.
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("write "), std::string::npos) << saved.error().message();
  EXPECT_EQ(file_text(path), before);
  // The failed save must also remove its temporary file, whose name contains ".tmp-".
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(WalletFile, TwoProcessesCreatingOneDirectoryEndWithOneWallet) {
  common::testing::TempDir temp;
  const fs::path dir = temp.path() / "shared";
  // Each child reports the address it ended with through this pipe, since memory is not shared
  // after fork.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);  // the children started are still waited for
      break;
    }
    // The child must leave through _exit: returning would run the rest of the test a second time
    // and destroy its copy of temp, deleting the directory the others still use.
    if (pid == 0) {
      auto wallet = ensure_ring_wallet(dir, &mainnet());
      // A line is at most 65 bytes, below the size up to which POSIX keeps pipe writes whole, so
      // the two children's lines cannot mix.
      const std::string line = wallet ? wallet->address.substr(0, 64) + "\n" : "error\n";
      const bool written = ::write(pipes[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::_exit(wallet && written ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(pipes[1]);
  // Waiting before reading cannot block the children, because their 130 bytes fit in the pipe's
  // buffer. It also means one read below gets both lines.
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string output(200, '\0');
  // A failed read returns -1, which would become a huge size after the cast; clamping it to 0
  // gives an empty string that fails the comparison instead.
  output.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(pipes[0], output.data(), output.size()))));
  ::close(pipes[0]);
  auto wallet = load_ring_wallet(dir / kWalletFileName);
  ASSERT_TRUE(wallet.has_value()) << wallet.error().message();
  const std::string line = wallet->address.substr(0, 64) + "\n";
  // Both lines must equal the address on disk, so it does not matter which child won or wrote
  // first.
  EXPECT_EQ(output, line + line);
}

TEST(WalletFile, EnsureDerivesMissingKeysFromTheWords) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  const RingWalletConfig config = known_config();
  // An empty address does not decode, so it is due to be set once the ML-KEM keys are added;
  // config keeps the full values to compare with.
  RingWalletConfig no_address_known = known_config();
  no_address_known.address.clear();
  write_text(path, legacy_file(no_address_known, /*with_mlkem=*/false));

  std::string warnings;
  const WalletOptions options = collecting_warnings(warnings);
  auto ensured = ensure_ring_wallet(temp.path(), &mainnet(), options);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_EQ(secret_text(ensured->mlkem_priv_hex), secret_text(config.mlkem_priv_hex));
  EXPECT_EQ(ensured->mlkem_pub_hex, config.mlkem_pub_hex);
  EXPECT_EQ(ensured->address, config.address);
  EXPECT_TRUE(warnings.empty()) << warnings;
  auto reloaded = load_ring_wallet(path);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->mlkem_pub_hex, config.mlkem_pub_hex);

  // Complete now: a second call neither changes nor rewrites the file.
  const std::string text = file_text(path);
  // Sealing draws fresh nonces, so a rewrite would change the text even with equal values. Equal
  // text therefore shows that nothing was written.
  ASSERT_TRUE(ensure_ring_wallet(temp.path(), &mainnet(), options).has_value());
  EXPECT_EQ(file_text(path), text);
}

TEST(WalletFile, EnsureWarnsWhenPresentKeysDoNotMatchTheWords) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  RingWalletConfig mixed = known_config();
  const RingWalletConfig other = *create_ring_wallet_config_from_entropy(&mainnet(), common::Bytes(32, 0));
  // The words and the address stay those of the known wallet while this key pair belongs to
  // another, and the ML-KEM pair is left out. One call thus meets both a mismatch and a gap.
  mixed.pqc_priv_hex = common::SecretBytes(other.pqc_priv_hex.span());
  mixed.pqc_pub_hex = other.pqc_pub_hex;
  write_text(path, legacy_file(mixed, /*with_mlkem=*/false));

  std::string warnings;
  const WalletOptions options = collecting_warnings(warnings);
  auto ensured = ensure_ring_wallet(temp.path(), &mainnet(), options);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_NE(warnings.find("do not match its mnemonic"), std::string::npos);
  EXPECT_EQ(ensured->pqc_pub_hex, other.pqc_pub_hex);  // present keys are never replaced
  // The mismatch does not stop completion: the missing pair still comes from the words.
  EXPECT_EQ(ensured->mlkem_pub_hex, known_config().mlkem_pub_hex);
}

TEST(WalletFile, PassphraseWalletRefusesWrongOrMissingPassphraseAndRewritesNothing) {
  common::testing::TempDir temp;
  const fs::path dir = temp.path();
  const fs::path path = dir / kWalletFileName;
  const common::SecretBytes passphrase(common::as_bytes("correct horse"));
  testing::CountingRandom random;
  auto created = ensure_ring_wallet(dir, &mainnet(), passphrase_options(passphrase, random));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(fs::exists(dir / kKeyFileName));
  const std::string text = file_text(path);
  expect_no_plain_secrets(text, *created);
  // The derivation settings are stored in the clear, since they are needed to turn the passphrase
  // into a key before any field can be opened.
  EXPECT_NE(text.find("\"secret_kdf\": {\n    \"kdf\": \"scrypt\""), std::string::npos) << text;

  const common::SecretBytes wrong(common::as_bytes("wrong horse"));
  auto refused = ensure_ring_wallet(dir, &mainnet(), passphrase_options(wrong, random));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("wrong passphrase"), std::string::npos) << refused.error().message();
  auto missing = open_ring_sqlite(dir);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("wallet passphrase required"), std::string::npos);
  // Both refusals must come before any write: the wallet text is unchanged, no key file appears as
  // a fallback, and no database is created.
  EXPECT_EQ(file_text(path), text);
  EXPECT_FALSE(fs::exists(dir / kKeyFileName));
  EXPECT_FALSE(fs::exists(dir / kWalletDatabaseName));

  auto opened = open_ring_sqlite(dir, passphrase_options(passphrase, random));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->config.address, created->address);
}

TEST(WalletFile, WalletWhoseKeyFileIsGoneFailsAndGetsNoNewKey) {
  common::testing::TempDir temp;
  const fs::path dir = temp.path();
  ASSERT_TRUE(create_ring_wallet_from_entropy(dir, &mainnet(), known_entropy()).has_value());
  const std::string text = file_text(dir / kWalletFileName);
  fs::remove(dir / kKeyFileName);
  // Both calls finish before the loop body runs, ensure first. Had ensure made a new key file,
  // open would no longer report a missing one.
  for (const auto& result : {error_of(ensure_ring_wallet(dir, &mainnet())), error_of(open_ring_sqlite(dir))}) {
    EXPECT_TRUE(result.is(kMissingKeyFileError)) << result.message();
  }
  EXPECT_FALSE(fs::exists(dir / kKeyFileName));
  EXPECT_EQ(file_text(dir / kWalletFileName), text);
}

TEST(WalletFile, UnreadableWalletFileIsAnErrorAndNeverReplaced) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  // In order: cut-off JSON, an array, a number where text belongs, an unknown kdf, and null. The
  // null entry must stay last, because the open after the loop reads the file this loop leaves
  // behind.
  for (const std::string& broken :
       {std::string("{\"address\": "), std::string("[1, 2]"), std::string("{\"mnemonic\": 5}"),
        std::string("{\"secret_kdf\": {\"kdf\": \"argon\"}}"), std::string(" null\n")}) {
    write_text(path, broken);
    auto ensured = ensure_ring_wallet(temp.path(), &mainnet());
    ASSERT_FALSE(ensured.has_value()) << broken;
    EXPECT_EQ(ensured.error().message().rfind("parse " + path.string() + ": ", 0), 0u) << ensured.error().message();
    EXPECT_EQ(file_text(path), broken);
  }
  // A file holding null says it is no wallet, rather than failing on the empty address it decodes to.
  auto opened = open_ring_sqlite(temp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "parse " + path.string() + ": not a wallet: the file holds null");
}

TEST(WalletFile, SealedFieldKnownAnswer) {
  // Pins the associated data and the text form of a sealed value against the generator.
  const auto& vector = testing::wallet_vectors().at("sealed_field").as_object();
  PassphraseKdf kdf{*common::from_hex(testing::text_of(vector.at("salt"))),
                    {static_cast<std::uint64_t>(vector.at("n").as_int64()),
                     static_cast<std::uint32_t>(vector.at("r").as_int64()),
                     static_cast<std::uint32_t>(vector.at("p").as_int64())}};
  auto protection =
      SecretProtection::from_passphrase(common::as_bytes(testing::text_of(vector.at("passphrase"))), kdf);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  const std::string field = testing::text_of(vector.at("field"));
  const std::string address = testing::text_of(vector.at("address"));
  const std::string sealed = testing::text_of(vector.at("sealed"));
  auto opened = protection->open(field, address, common::as_bytes(sealed));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(secret_text(*opened), testing::text_of(vector.at("plaintext")));
  // The nonce comes from the random source: the same nonce gives the same text.
  struct FixedNonce final : common::RandomSource {
    common::Bytes nonce;
    // Copies the whole nonce whatever the size asked for, so out must be at least that long; bytes
    // beyond it are left untouched.
    void fill(std::span<std::uint8_t> out) override { std::copy(nonce.begin(), nonce.end(), out.begin()); }
  } nonce;
  nonce.nonce = *common::from_hex(testing::text_of(vector.at("nonce")));
  EXPECT_EQ(protection->seal(field, address, opened->span(), nonce), sealed);
  // The field name and the address are bound into the sealed value, so the right key still fails
  // when either differs. A sealed value therefore cannot be moved to another field or wallet.
  EXPECT_FALSE(protection->open("pqc_priv_hex", address, common::as_bytes(sealed)).has_value());
  EXPECT_FALSE(protection->open(field, address + "x", common::as_bytes(sealed)).has_value());
}

TEST(WalletFile, OpenRingSQLiteRefusesAnAddressOfAnotherPrefixAndOpensNoDatabase) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / kWalletFileName;
  RingWalletConfig config = known_config();
  // "tvlr1" is 5 characters, so substr(5) keeps the rest of the address and only the prefix
  // changes. The file still has its keys, so opening does not rebuild the address from the words.
  config.address = "tvl1" + config.address.substr(5);
  write_text(path, legacy_file(config));
  auto opened = open_ring_sqlite(temp.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(fs::exists(temp.path() / kWalletDatabaseName));
}

// db_path is read against the wallet file's folder, never the folder a command runs in, so a wallet
// folder works from anywhere and after a move; what older versions wrote (the path from the folder
// they ran in) finds the database beside the file.
TEST(WalletFile, TheDatabasePathIsFoundFromTheFilesFolder) {
  common::testing::TempDir temp;
  const fs::path dir = temp.path() / "w";
  // The data folder exists but holds no database yet, which sets "data/x.sqlite" apart from
  // "j/wB/ringwallet.sqlite", whose folder is absent. The first is kept as a path for a new
  // database, the second falls back to the default. The wallet file itself is not written, as only
  // its path is used.
  fs::create_directories(dir / "data");
  const fs::path file = dir / kWalletFileName;
  struct Row {
    std::string name;
    std::string db_path;
    bool database_beside;
    fs::path want;
  };
  const std::vector<Row> rows{
      {"the bare name new wallets write", "ringwallet.sqlite", false, dir / "ringwallet.sqlite"},
      {"empty", "", false, dir / "ringwallet.sqlite"},
      {"absolute, as written", "/elsewhere/x.sqlite", false, "/elsewhere/x.sqlite"},
      {"relative into a folder beside the file", "data/x.sqlite", false, dir / "data/x.sqlite"},
      {"older, from the folder it ran in, database beside", "j/wB/ringwallet.sqlite", true, dir / "ringwallet.sqlite"},
      {"older, database not made yet", "j/wB/ringwallet.sqlite", false, dir / "ringwallet.sqlite"},
      {"relative, with a database beside too", "data/x.sqlite", true, dir / "ringwallet.sqlite"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an earlier row left, so the rows do not depend on their order.
    fs::remove(dir / kWalletDatabaseName);
    // An empty file will do, because only its existence decides the path.
    if (row.database_beside) write_text(dir / kWalletDatabaseName, "");
    EXPECT_EQ(wallet_database_path(file, row.db_path), row.want);
  }
  // The last row left a database beside the wallet file, and there the same db_path gave the
  // default. Now that the named file exists, it wins over that neighbour.
  write_text(dir / "data/x.sqlite", "");  // once it exists, a relative path is taken as written
  EXPECT_EQ(wallet_database_path(file, "data/x.sqlite"), dir / "data/x.sqlite");
}

// A wallet restored by hand: a file holding nothing but the 24 words gets the keys and address of
// those words on its first open, saved sealed.
TEST(WalletFile, AFileOfTheWordsAloneIsCompletedOnFirstOpen) {
  common::testing::TempDir temp;
  const RingWalletConfig known = known_config();
  // With no address in the file, opening has to complete the wallet before it decodes the address,
  // or it would fail there.
  write_text(temp.path() / kWalletFileName, "{\"mnemonic\": \"" + std::string(secret_text(known.mnemonic)) + "\"}\n");
  auto opened = open_ring_sqlite(temp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->config.address, known.address);
  EXPECT_EQ(opened->config.mlkem_pub_hex, known.mlkem_pub_hex);
  EXPECT_EQ(secret_text(opened->config.pqc_priv_hex), secret_text(known.pqc_priv_hex));
  EXPECT_EQ(opened->database_path, temp.path() / kWalletDatabaseName);
  // Read back from disk to show that the completed wallet was saved, not just returned: the words
  // are no longer in the clear, while the address is.
  const std::string text = file_text(temp.path() / kWalletFileName);
  expect_no_plain_secrets(text, known);
  EXPECT_NE(text.find("\"address\": \"" + known.address + "\""), std::string::npos);
}

}  // namespace
}  // namespace tarvel::wallet
