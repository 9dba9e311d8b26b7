/*
 * Exercises the builder and its folder helper against real temporary folders, with the
 * environment, clock and log replaced by fixture members. A test sets up env_ and a Config,
 * builds, and then reads the outcome from the service, the disk or the captured log lines. Order
 * is proved by planting two faults at once and expecting the text of the earlier step.
 */
#include "tarvel/merchant/payments/service_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Services built in a test body hold pointers to clock_ and log_; being locals of the test, they
// are gone before these members are. log_lines_ is declared ahead of log_, whose sink writes to
// it.
class NewServiceTest : public ::testing::Test {
 protected:
  // Both paths lie under a "state" folder that does not exist yet, so a successful build has to
  // create it.
  Config config() const {
    Config c;
    c.db_path = (temp_.path() / "state" / "merchantd.sqlite").string();
    c.wallets_root = (temp_.path() / "state" / "wallets").string();
    return c;
  }
  ServiceEnvironment environment() {
    // The lookup reads env_ when called, so entries changed after environment() still count. An
    // absent name gives nullopt while an entry with empty text gives an empty string, a difference
    // the "set but empty" case depends on.
    return {.env = [this](const std::string& name) -> std::optional<std::string> {
              const auto found = env_.find(name);
              return found == env_.end() ? std::nullopt : std::optional(found->second);
            },
            .clock = &clock_,
            .log = &log_};
  }
  std::string write_file(const std::string& name, const std::string& content) const {
    const auto path = (temp_.path() / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path) << content;
    return path;
  }
  static common::SecretBytes secret(std::string_view text) {
    return common::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  common::testing::TempDir temp_;
  std::map<std::string, std::string> env_;
  common::FakeClock clock_;
  std::vector<std::string> log_lines_;
  common::Logger log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
};

TEST_F(NewServiceTest, BuildsOverItsFoldersWithTheDefaultsInPlace) {
  Config c = config();
  c.smtp_port = -1;
  // A blank name must be replaced by the default one before the key is looked up. The key sits
  // only under the default name, so finding it in the store proves that order.
  c.data_encryption_key_env = "  ";
  env_["TARVEL_DATA_ENCRYPTION_KEY"] = std::string(kHexKey);
  auto service = new_service(std::move(c), environment());
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(temp_.path() / "state" / "wallets"));
  EXPECT_TRUE(std::filesystem::is_regular_file(temp_.path() / "state" / "merchantd.sqlite"));
  const Config& applied = (*service)->config();
  EXPECT_EQ(applied.smtp_port, -1);  // only 0 means unset
  EXPECT_EQ(applied.data_encryption_key_env, "TARVEL_DATA_ENCRYPTION_KEY");
  EXPECT_EQ(applied.webhook_interval, std::chrono::seconds(5));
  EXPECT_EQ((*service)->rpc().url(), "http://127.0.0.1:28555");
  EXPECT_TRUE((*service)->store().data_key().present());  // read from the default variable
  EXPECT_FALSE(applied.dev_return_email_tokens);
  // Creating missing folders and setting a key give no cause for a warning, so one line here would
  // be a failure.
  EXPECT_TRUE(log_lines_.empty());
}

// A folder of the service's is made 0700 or narrowed to it, saying so; a folder that users share
// (sticky, such as /tmp) is left as it is, with a warning.
TEST_F(NewServiceTest, FoldersAreMadePrivateUnlessShared) {
  const struct {
    const char* name;
    mode_t had;  // 0: missing
    mode_t left;
    const char* warning;
  } cases[] = {
      {"missing", 0, 0700, ""},
      {"private", 0700, 0700, ""},
      {"open", 0755, 0700, "was open to other users (mode 0755); it is now 0700"},
      {"shared", 01777, 01777, "is shared (sticky bit set) and left open to other users"},
  };
  for (const auto& c : cases) {
    // The extra level means that in the "missing" case the parent is absent too.
    const auto dir = temp_.path() / c.name / "folder";
    if (c.had != 0) {
      std::filesystem::create_directories(dir);
      // create_directories is subject to the umask, so the exact mode, sticky bit included, is set
      // explicitly.
      ASSERT_EQ(::chmod(dir.c_str(), c.had), 0);
    }
    // The fixture's log is shared by the cases; without this the count of one line would include
    // earlier warnings.
    log_lines_.clear();
    ASSERT_TRUE(make_private_folder(dir, log_));
    EXPECT_EQ(std::filesystem::status(dir).permissions(), static_cast<std::filesystem::perms>(c.left)) << c.name;
    if (*c.warning == '\0') {
      // front() is evaluated only when the expectation fails, that is, when there is a line to
      // show.
      EXPECT_TRUE(log_lines_.empty()) << c.name << ": " << log_lines_.front();
    } else {
      ASSERT_EQ(log_lines_.size(), 1u) << c.name;
      EXPECT_THAT(log_lines_[0], HasSubstr(dir.string() + " " + c.warning)) << c.name;
    }
  }
}

TEST_F(NewServiceTest, TheDevelopmentTokenSwitchIsReadFromTheEnvironment) {
  // The padding and the capital letter are part of the test: this spelling has to count as on. No
  // production variable is set, so the switch is allowed.
  env_["DEV_RETURN_EMAIL_TOKENS"] = " Yes ";
  auto service = new_service(config(), environment());
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_TRUE((*service)->config().dev_return_email_tokens);
}

// Each token comes from another source: the RPC token from a file, the admin token from a
// variable, the scanner token from the configured value. All three carry surrounding blanks that
// must be gone afterwards, as " rpc-secret \n" becomes "rpc-secret".
TEST_F(NewServiceTest, ResolvesTheSecretTriplesAndKeepsTheRPCTokenForTheClient) {
  Config c = config();
  c.rpc_token_file = write_file("rpc", " rpc-secret \n");
  c.admin_token = secret("  ");  // blank: the variable decides
  c.admin_token_env = "SHOP_ADMIN";
  c.scanner_token = secret(" scan ");
  // The variable named here is absent from env_, which must not be an error when the value itself
  // is configured.
  c.scanner_token_env = "UNSET_VARIABLE";
  env_["SHOP_ADMIN"] = " admin ";
  auto service = new_service(std::move(c), environment());
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ((*service)->rpc().token(), "rpc-secret");
  EXPECT_EQ(common::secret_text((*service)->config().admin_token), "admin");
  EXPECT_EQ(common::secret_text((*service)->config().scanner_token), "scan");
  // The token must reach the client only; the settings kept by the service no longer carry it.
  EXPECT_TRUE(common::secret_text((*service)->config().rpc_token).empty());
  // No data key outside production: accepted, and said once.
  EXPECT_FALSE((*service)->store().data_key().present());
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_THAT(log_lines_[0], HasSubstr("[WARN] merchantd: no data encryption key is set"));
}

TEST_F(NewServiceTest, RefusesInTheOrderOfItsSteps) {
  // Holds nothing but white space, which counts as an empty secret once trimmed.
  const std::string blank = write_file("blank", " \n");
  struct Case {
    std::string name;
    // Each case spoils a fresh, valid Config and an empty environment, so a failure comes only
    // from what the case itself changes.
    std::function<void(Config&, std::map<std::string, std::string>&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"development tokens in production, first",
       [](Config& c, auto& env) {
         // A second fault, of a later step: "db path required" would appear here if the production
         // check did not run first.
         c.db_path = "";
         env["APP_ENV"] = "production";
         env["DEV_RETURN_EMAIL_TOKENS"] = " Yes ";
       },
       "DEV_RETURN_EMAIL_TOKENS is forbidden when TARVEL_ENV/TARVEL_MODE/APP_ENV is production"},
      {"no db path", [](Config& c, auto&) { c.db_path = " "; }, "db path required"},
      {"no wallets root", [](Config& c, auto&) { c.wallets_root = ""; }, "wallets root required"},
      {"db path before wallets root",
       [](Config& c, auto&) {
         c.db_path = "";
         c.wallets_root = "";
       },
       "db path required"},
      {"rpc token first",
       [&](Config& c, auto&) {
         c.rpc_token_file = blank;
         // This file does not exist, so resolving the admin token first would give a different
         // error from the one about the blank file.
         c.admin_token_file = blank + "-missing";
       },
       "secret file " + blank + " is empty"},
      {"admin before scanner",
       [&](Config& c, auto& env) {
         c.admin_token_env = "A";
         // A single blank counts as empty, yet the variable is set, so the lookup fails instead of
         // passing for an unset one.
         env["A"] = " ";
         c.scanner_token_file = blank;
       },
       "environment variable A is set but empty"},
      {"scanner before data key",
       [&](Config& c, auto& env) {
         c.scanner_token_file = blank;
         env["TARVEL_DATA_ENCRYPTION_KEY"] = "";
       },
       "secret file " + blank + " is empty"},
      {"data key", [&](Config& c, auto&) { c.data_encryption_key_file = blank; }, "secret file " + blank + " is empty"},
      {"production without a data key", [](Config&, auto& env) { env["TARVEL_ENV"] = "production"; },
       "production merchantd requires a data encryption key; set -data-encryption-key-file or "
       "TARVEL_DATA_ENCRYPTION_KEY"},
      {"unusable key", [](Config& c, auto&) { c.data_encryption_key = secret("short"); },
       "data encryption key must be at least 32 bytes, 64 hex chars, or base64-encoded 32 bytes"},
      {"production refuses a pass phrase",
       [](Config& c, auto& env) {
         env["TARVEL_ENV"] = "prod";
         // At 42 bytes this is long enough, so the refusal comes from production alone; "short" in
         // the case before fails by its length in any environment.
         c.data_encryption_key = secret("a pass phrase of at least thirty-two bytes");
       },
       "data encryption key must be at least 32 bytes, 64 hex chars, or base64-encoded 32 bytes"},
  };
  // The cases share one temporary folder: those that fail at a secret or the key have already
  // opened the store, so later ones open the same database file again.
  for (const Case& c : cases) {
    env_.clear();
    Config cfg = config();
    c.arrange(cfg, env_);
    auto service = new_service(std::move(cfg), environment());
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error().message(), c.want) << c.name;
  }
}

TEST_F(NewServiceTest, AFolderThatCannotBeMadeIsReturned) {
  const std::string file = write_file("occupied", "x");
  Config c = config();
  // "occupied" is a regular file, so no folder can be made beneath it.
  c.wallets_root = file + "/wallets";
  auto service = new_service(std::move(c), environment());
  ASSERT_FALSE(service);
  // Matching only up to the file's path lets the message name either the file itself or the folder
  // under it.
  EXPECT_THAT(service.error().message(), HasSubstr("mkdir " + file));
}

}  // namespace
}  // namespace tarvel::merchant
