/*
 * Checks the error texts, mode words, passphrase sources and readiness wait that the ring wallet
 * commands share. The first two run through tables of input and expected result, while the
 * passphrase test uses a temporary file and a made-up environment. The wait runs on a fake clock,
 * so its three seconds pass only when the test advances them.
 */
#include "tarvel/cli/ringwallet_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"

namespace tarvel::cli {
namespace {

using common::testing::error_of;

// The lookup owns its map, so it may outlive the call. A missing name gives nullopt, which differs
// from a name set to blanks.
params::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(FormatWalletError, EachKnownCauseGetsItsAdviceInOrder) {
  struct Row {
    std::string error;
    std::string printed;
  };
  const Row rows[] = {
      {"open db: datadir is locked (another process may be running)",
       "wallet tried to access a local chain datadir that is already owned by the node service; use RPC mode or a "
       "separate offline datadir"},
      {"Post \"http://127.0.0.1:1\": dial tcp 127.0.0.1:1: connect: connection refused",
       "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct"},
      {"insufficient effective feerate: 3 < 5",
       "node rejected the transaction because the effective MurokNative feerate is too low; retry with auto-fee or a "
       "higher manual -fee"},
      {"no spendable outputs", "wallet has no spendable outputs yet; run ringwallet-sync and wait for confirmations"},
      {"insufficient funds: need=10 have=3",
       "wallet balance is insufficient for amount + fee (insufficient funds: need=10 have=3)"},
      {"muroknative chainstate unavailable",
       "node does not have MurokNative chainstate ready; check that the node is fully started and synced"},
      {"some other failure", "some other failure"},
      // Case matters, and the first row that matches wins.
      {"Connection refused", "Connection refused"},
      {"insufficient funds after connection refused",
       "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct"},
  };
  // Goes through the Error overload, which hands its message to the text overload, so both are
  // covered.
  for (const Row& row : rows) EXPECT_EQ(format_wallet_error(common::Error(row.error)), row.printed) << row.error;
}

TEST(WalletAccessModes, RpcAndAutoWithoutCaseAndEverythingElseIsTheDataDirectory) {
  const std::pair<std::string, WalletAccessMode> rows[] = {
      {"rpc", WalletAccessMode::rpc},          {"RPC", WalletAccessMode::rpc},
      {"auto", WalletAccessMode::auto_fallback}, {"AUTO", WalletAccessMode::auto_fallback},
      {"datadir", WalletAccessMode::datadir},  {"offline", WalletAccessMode::datadir},
      {"", WalletAccessMode::datadir},
  };
  for (const auto& [word, mode] : rows) EXPECT_EQ(parse_access_mode(word), mode) << word;
}

TEST(WalletPassphrase, TheFileWinsOverTheVariableAndNeitherMeansNone) {
  common::testing::TempDir dir;
  const auto file = dir.path() / "pass";
  // The unnamed stream closes at the end of this statement, so the content is on disk before it is
  // read.
  std::ofstream(file) << "  from file\n";
  WalletDirOptions options;
  const auto env = env_of({{"TARVEL_WALLET_PASSPHRASE", " from env "}});

  EXPECT_EQ(secret_text(*resolve_wallet_passphrase(options, env)), "from env");
  // No source at all is a success with an empty secret, not an error.
  EXPECT_TRUE(resolve_wallet_passphrase(options, env_of({}))->empty());
  options.passphrase_file = file.string();
  EXPECT_EQ(secret_text(*resolve_wallet_passphrase(options, env)), "from file");

  // With the path still set, the file would win and the blank variable below would not be reached.
  options.passphrase_file.clear();
  EXPECT_EQ(error_of(resolve_wallet_passphrase(options, env_of({{"TARVEL_WALLET_PASSPHRASE", "  "}}))).message(),
            "environment variable TARVEL_WALLET_PASSPHRASE is set but empty");
  options.passphrase_file = (dir.path() / "missing").string();
  // Only the start is compared, since the rest depends on the path and the system. The variable is
  // set here too, which shows that an unreadable file does not fall back to it.
  EXPECT_EQ(error_of(resolve_wallet_passphrase(options, env)).message().rfind("read secret file ", 0), 0u);

  auto access = make_wallet_access(WalletDirOptions{}, env_of({}), {});
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)->options().passphrase, nullptr);  // the key file protects the wallet
}

TEST(WaitRpc, GivesUpWhenTheWindowClosesAndNeedsAClient) {
  EXPECT_EQ(error_of(wait_rpc(nullptr, std::chrono::seconds(1))).message(), "nil rpc client");

  // Nothing listens on the port: every probe fails until the window of 3 s has passed.
  const rpcclient::Client client("http://127.0.0.1:" + std::to_string(testing::free_port()), "", {});
  common::FakeClock clock;
  // wait_rpc blocks until the clock moves, so it needs a thread of its own while this one advances
  // the time.
  auto waited = std::async(std::launch::async, [&] { return wait_rpc(&client, std::chrono::seconds(3), clock); });
  // Advancing before both sleep could leave the window to start after the jump, and get() would
  // then wait for time that never passes.
  clock.wait_for_sleepers(2);  // the window and the first pause between probes
  // Exactly the window: the timer fires and stops the probing, so the deadline text is expected
  // instead of the failed probe's error.
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(error_of(waited.get()).message(), "context deadline exceeded");
}

}  // namespace
}  // namespace tarvel::cli
