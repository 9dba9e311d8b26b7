/*
 * Checks the ring wallet commands at two levels. The autosync fixture calls the command function
 * in-process with an empty environment, a fake clock and a scripted node, so timeouts pass without
 * real waiting. The later tests run the built program, usually in a fixed order: make a wallet,
 * take its address from the output, mine blocks that pay it, then sync. State passes from one run
 * to the next through the wallet directory, so many expectations hold only after the runs before
 * them. Tests of interrupted or lost sends prepare the journal or database directly and then count
 * what the node received.
 */
#include "tarvel/cli/ringwallet_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/files.h"
#include "common/hex.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/fake_rpc_node_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::free_port;
using testing::Process;
using testing::run_program;

// The autosync error, the plain sync error and the fallback notice end in this same text behind
// different prefixes, so a change of the program's wording has to be matched here once.
constexpr std::string_view kUnreachable =
    "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct";

// Splits with getline, so the newline that ends the text adds no empty last element: "a\nb\n"
// gives two lines, and an empty text gives none. Tests that check the number of lines rely on
// this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines that begin with the prefix. The same words further along a line do not count.
std::size_t count_prefixed(const std::string& text, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(text)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// The autosync loop in-process against a scripted node, on a fake clock.
class AutosyncTest : public ::testing::Test {
 protected:
  // Fixed entropy, 32 bytes of value 3, gives the same wallet on each run. The check is an EXPECT
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  AutosyncTest() {
    const params::ChainParams params = testing::mainnet();
    auto created = wallet::create_ring_wallet_from_entropy(wallet_.path(), &params, common::Bytes(32, 3));
    EXPECT_TRUE(created) << created.error().message();
  }
  // Runs one pass and returns the command's exit status, with what it printed left in captured_.
  // The environment is empty, so variables set on the test machine cannot change the result.
  // Output builds up across calls, so a test that calls this twice has to clear captured_.out in
  // between.
  int autosync(std::vector<std::string> extra) {
    std::vector<std::string> args{"-walletdir", wallet_.path().string(), "-oneshot"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cmd_ring_wallet_autosync(args, captured_.io, {params::empty_env(), &clock_});
  }
  std::string status_file() const { return (wallet_.path() / "status.json").string(); }

  common::testing::TempDir wallet_;
  testing::CapturedIo captured_;
  // Stands in for the real clock in the command's waits, so a test moves time itself with
  // advance().
  common::FakeClock clock_;
  testing::FakeRpcNode node_;
};

// The node reports no outputs, so the balance and both checkpoints are expected to be zero. The
// whole output is compared, which also rules out a warning or a progress line.
TEST_F(AutosyncTest, OnePassWritesTheStatusFileAndReportsTheSnapshot) {
  node_.answer_result("getblockcount", "7");
  node_.answer_result("getmuroknativeoutcount", R"({"out_count":0,"tip_height":7,"best_blockhash":""})");
  ASSERT_EQ(autosync({"-rpc", node_.url(), "-status-file", status_file()}), 0) << captured_.out.str();
  EXPECT_EQ(captured_.out.str(), "autosync wallet balance=0 spendable_outputs=0 checkpoint_height=0 checkpoint_gidx=0\n");

  struct stat info {};
  ASSERT_EQ(::stat(status_file().c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries. 0600
  // means the status file can be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // New content goes to a ".tmp" file beside the target first. Finding none left shows that the
  // temporary file was moved into place.
  EXPECT_FALSE(fs::exists(status_file() + ".tmp"));
  const std::string written = *common::read_file(status_file(), 1 << 20);
  // Pins the layout for programs that read the file: an indented object whose first key is the
  // address, closed by one brace and a final newline.
  EXPECT_EQ(written.rfind("{\n  \"address\": \"", 0), 0u) << written;
  EXPECT_TRUE(written.ends_with("\n}\n"));
}

TEST_F(AutosyncTest, AStatusFileThatCannotBeWrittenWarnsAndKeepsTheOldOne) {
  node_.answer_result("getblockcount", "7");
  node_.answer_result("getmuroknativeoutcount", R"({"out_count":0,"tip_height":7,"best_blockhash":""})");
  ASSERT_TRUE(common::write_file_atomic(status_file(), common::as_bytes(std::string_view("old\n")), 0600));
  fs::create_directory(status_file() + ".tmp");  // the new content has nowhere to go
  // Status 0 is expected although the file could not be written: a failed status write is a
  // warning and does not make the pass fail.
  ASSERT_EQ(autosync({"-rpc", node_.url(), "-status-file", status_file()}), 0);
  EXPECT_EQ(lines_of(captured_.out.str()).at(0),
            "ringwallet autosync warning: status write failed: open " + status_file() + ".tmp: is a directory");
  // The old content survives because the failure comes at the temporary file, before the target is
  // touched.
  EXPECT_EQ(*common::read_file(status_file(), 1 << 20), "old\n");
}

TEST_F(AutosyncTest, AFailedOneshotPassEndsWithStatusOne) {
  node_.answer_result("getblockcount", "7");
  // The failure arrives as a JSON-RPC error inside an HTTP 200 answer, so the command has to look
  // into the body to notice it. It is then expected to print advice in place of the node's own
  // message.
  node_.answer("getmuroknativeoutcount",
               {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"muroknative chainstate unavailable"}})"});
  EXPECT_EQ(autosync({"-rpc", node_.url(), "-status-file", status_file()}), 1);
  EXPECT_EQ(captured_.out.str(),
            "ringwallet autosync error: node does not have MurokNative chainstate ready; check that the node is fully "
            "started and synced\n");
  // A failed pass leaves no status file behind, so a reader cannot take an empty report for a
  // fresh one.
  EXPECT_FALSE(fs::exists(status_file()));
}

TEST_F(AutosyncTest, AStoppedNodeEndsAtTheReadinessWaitOrWithoutOneAtTheFirstPass) {
  const std::string down = "http://127.0.0.1:" + std::to_string(free_port());
  // The command runs on a second thread because it blocks on the fake clock, while this thread has
  // to stay free to advance it.
  auto waited = std::async(std::launch::async, [&] { return autosync({"-rpc", down, "-wait-ready", "2s"}); });
  // Time is advanced only after two sleepers are waiting on the clock, so the jump of two seconds
  // meets a command that is already in its wait. That jump equals -wait-ready, which ends the wait
  // with the deadline error.
  clock_.wait_for_sleepers(2);
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(waited.get(), 1);
  EXPECT_EQ(captured_.out.str(), "ringwallet autosync error: context deadline exceeded\n");

  // Clears the first run's output, since the next check compares the whole text. With -wait-ready
  // 0 there is no deadline to run into, and the error is the one of the pass itself.
  captured_.out.str("");
  EXPECT_EQ(autosync({"-rpc", down, "-wait-ready", "0"}), 1);
  EXPECT_EQ(captured_.out.str(), "ringwallet autosync error: " + std::string(kUnreachable) + "\n");
}

// ---- through the program, over a chain mined for a wallet ----

class RingWalletProgram : public ::testing::Test {
 protected:
  // Makes the wallet of `dir` (with `extra` options) and a data directory holding `blocks` blocks
  // whose rewards pay it.
  void init_and_mine(const fs::path& dir, int blocks, std::vector<std::string> extra = {}) {
    // The wallet comes first because mining needs its address, and the data directory has to be
    // initialised before blocks can be added to it. The extra options go to ringwallet-init alone,
    // so a wallet made with a passphrase needs that passphrase again in later commands.
    const auto made = run_program(with({"ringwallet-init", "-walletdir", dir.string()}, extra));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The address is the first line of the output, from which the label "address: " is cut.
    const std::string address = lines_of(made.out).at(0).substr(std::string_view("address: ").size());
    ASSERT_EQ(run_program(with({"init"}, datadir_args())).status, 0);
    const auto mined = run_program(with({"mine", "-n", std::to_string(blocks), "-address", address}, datadir_args()));
    ASSERT_EQ(mined.status, 0) << mined.out << mined.err;
  }
  // Names the store and its backend together. The commands that create, extend, serve and read the
  // chain get the same pair, so they work on one store.
  std::vector<std::string> datadir_args() const {
    return {"-datadir", datadir_.path().string(), "-db-backend", "filekv"};
  }
  // Takes the first list by value and appends to that copy, so a caller's list stays as it was and
  // can be used again.
  std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) const {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The chain and the wallets live in separate temporary directories, so one chain can serve
  // several wallet folders in a test.
  common::testing::TempDir datadir_;
  common::testing::TempDir wallets_;
};

TEST_F(RingWalletProgram, InitShowsTheMnemonicOnlyForAWalletMadeInThisRun) {
  const fs::path dir = wallets_.path() / "w";
  const auto first = run_program({"ringwallet-init", "-walletdir", dir.string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto second = run_program({"ringwallet-init", "-walletdir", dir.string()});
  ASSERT_EQ(second.status, 0) << second.out;
  const auto first_lines = lines_of(first.out), second_lines = lines_of(second.out);
  // Six lines are expected for a new wallet: address, wallet file, database, public key, mnemonic
  // and backup advice. The later checks index into them, so the count is asserted first.
  ASSERT_EQ(first_lines.size(), 6u) << first.out;
  EXPECT_TRUE(first_lines[0].starts_with("address: tvlr1")) << first_lines[0];
  EXPECT_EQ(first_lines[1], "wallet: " + (dir / "ringwallet.json").string());
  EXPECT_EQ(first_lines[2], "db: " + (dir / "ringwallet.sqlite").string());
  EXPECT_TRUE(first_lines[3].starts_with("pqc_pub_hex: "));
  // One word followed by exactly 23 more makes the 24 words of the mnemonic.
  EXPECT_TRUE(std::regex_match(first_lines[4], std::regex("mnemonic: [a-z]+( [a-z]+){23}"))) << first_lines[4];
  EXPECT_TRUE(first_lines[5].starts_with("backup: these 24 words are the wallet's backup")) << first_lines[5];
  // The same wallet again, without its words.
  EXPECT_EQ(second_lines, std::vector<std::string>(first_lines.begin(), first_lines.begin() + 4));
  EXPECT_TRUE(fs::exists(dir / "ringwallet.key"));  // no passphrase: the key file protects it

  const fs::path untouched = wallets_.path() / "nothing";
  // With -no-save the words are still shown, since they are then the sole way to keep the wallet,
  // and the directory named by -walletdir is not even created.
  const auto unsaved = run_program({"ringwallet-init", "-walletdir", untouched.string(), "-no-save"});
  ASSERT_EQ(unsaved.status, 0);
  const auto unsaved_lines = lines_of(unsaved.out);
  ASSERT_EQ(unsaved_lines.size(), 6u) << unsaved.out;
  EXPECT_EQ(unsaved_lines[1], "wallet: NOT_SAVED");
  EXPECT_EQ(unsaved_lines[2], "db: NOT_SAVED");
  EXPECT_TRUE(unsaved_lines[4].starts_with("mnemonic: "));
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(RingWalletProgram, SyncsFromTheDataDirectoryAndFallsBackToItWhenTheNodeIsDown) {
  const fs::path wallet = wallets_.path() / "w";
  init_and_mine(wallet, 3);
  const std::string down = "http://127.0.0.1:" + std::to_string(free_port());

  // The data directory reads 512 outputs per batch whatever -batch says, and prints no progress.
  const auto offline = run_program(
      with({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "datadir", "-batch", "100"}, datadir_args()));
  ASSERT_EQ(offline.status, 0) << offline.out;
  EXPECT_EQ(count_prefixed(offline.out, "sync progress:"), 0u);
  // Three mined blocks give three outputs. Their sum of 15000000000 means 5000000000 for each
  // block's reward.
  EXPECT_EQ(offline.out.rfind("discovered_outputs: 3\n{\n", 0), 0u) << offline.out;
  EXPECT_NE(offline.out.find("\"total_decrypted_balance\": 15000000000,"), std::string::npos) << offline.out;
  EXPECT_NE(offline.out.find("\"balance\": 15000000000,"), std::string::npos);  // the mints are spendable
  EXPECT_NE(offline.out.find("\"spendable_outputs\": 3,"), std::string::npos);
  // The checkpoint is the index at which the next scan starts. After the three outputs 0, 1 and 2
  // it stands at 3.
  EXPECT_NE(offline.out.find("\"checkpoint_gidx\": 3,"), std::string::npos);

  const auto fallback = run_program(
      with({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "AUTO", "-rpc", down}, datadir_args()));
  ASSERT_EQ(fallback.status, 0) << fallback.out;
  // The mode is accepted in capitals. The fallback finds 0 new outputs because the run before it
  // already moved the checkpoint past the three in this store, so a count of 0 here is not a
  // failed scan.
  EXPECT_EQ(fallback.out.rfind("rpc sync fallback: " + std::string(kUnreachable) + "\ndiscovered_outputs: 0\n", 0),
            0u)
      << fallback.out;

  const auto rescan = run_program(with(
      {"ringwallet-rescan", "-walletdir", wallet.string(), "-mode", "datadir", "-from-height", "2"}, datadir_args()));
  ASSERT_EQ(rescan.status, 0) << rescan.out;
  // The blocks were mined at heights 1, 2 and 3, so a scan from height 2 meets two of them. The
  // outputs are counted although the wallet already knew them.
  EXPECT_EQ(rescan.out, "rescanned_outputs: 2\n");

  // No -mode is given here, and the command ends with the RPC error and no fallback line: the data
  // directory is used only when the mode asks for it.
  const auto rpc_only = run_program({"ringwallet-sync", "-walletdir", wallet.string(), "-rpc", down});
  EXPECT_EQ(rpc_only.status, 1);
  EXPECT_EQ(rpc_only.out, "ringwallet sync error: " + std::string(kUnreachable) + "\n");

  const auto bad_backend = run_program({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "datadir",
                                        "-datadir", datadir_.path().string(), "-db-backend", "x"});
  EXPECT_EQ(bad_backend.status, 1);
  // A data directory that cannot be opened is reported under its own prefix and not under
  // "ringwallet sync error:", so the user can tell the two causes apart.
  EXPECT_EQ(bad_backend.out, "openChain error: unsupported db backend: \"x\"\n");
}

TEST_F(RingWalletProgram, APassphraseWalletSyncsThroughARunningNode) {
  const fs::path wallet = wallets_.path() / "w";
  const fs::path passphrase = wallets_.path() / "passphrase";
  // The file ends in a newline while the environment variable used further down does not, and both
  // open the same wallet. The newline that ends the file is therefore not part of the passphrase.
  ASSERT_TRUE(common::write_file_atomic(passphrase, common::as_bytes(std::string_view("correct horse\n")), 0600));
  init_and_mine(wallet, 3, {"-wallet-passphrase-file", passphrase.string()});
  // A key file is written for a wallet without a passphrase. Finding one here would mean that the
  // wallet could be opened without its passphrase.
  EXPECT_FALSE(fs::exists(wallet / "ringwallet.key"));

  const std::uint16_t rpc_port = free_port();
  const std::string rpc = "http://127.0.0.1:" + std::to_string(rpc_port);
  Process node(with({"node", "-listen", "127.0.0.1:" + std::to_string(free_port()), "-rpc",
                     "127.0.0.1:" + std::to_string(rpc_port), "-nat-map=false", "-db-sync", "normal"},
                    datadir_args()));
  // The RPC address is printed once the server has started, so waiting for that line keeps the
  // first sync from reaching a port that is not open yet.
  ASSERT_TRUE(node.wait_for("rpc started addr=127.0.0.1:" + std::to_string(rpc_port)));
  const std::string passphrase_env = "TARVEL_WALLET_PASSPHRASE=correct horse";

  // Neither the option nor the variable is given, so the command has to stop at the locked wallet.
  const auto locked = run_program({"ringwallet-sync", "-walletdir", wallet.string(), "-rpc", rpc});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out.rfind("ringwallet sync error: wallet passphrase required: ", 0), 0u) << locked.out;

  const auto synced = run_program({"ringwallet-sync", "-walletdir", wallet.string(), "-rpc", rpc, "-batch", "2",
                                   "-wallet-passphrase-file", passphrase.string()});
  ASSERT_EQ(synced.status, 0) << synced.out;
  const auto lines = lines_of(synced.out);
  ASSERT_GE(lines.size(), 3u) << synced.out;
  // Batches of two over three outputs give two progress lines: the first ends at index 2, the
  // second takes the one output left and ends at 3. A change of the batch size changes both lines.
  EXPECT_EQ(lines[0], "sync progress: current_gidx=2 processed=2 discovered=2 total_outs=3");
  EXPECT_EQ(lines[1], "sync progress: current_gidx=3 processed=3 discovered=3 total_outs=3");
  EXPECT_EQ(lines[2], "discovered_outputs: 3");
  EXPECT_NE(synced.out.find("\"total_decrypted_balance\": 15000000000,"), std::string::npos) << synced.out;

  // The node holds the store; the data-directory mode opens it read-only beside it.
  const auto beside = run_program(with({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "datadir"},
                                       datadir_args()),
                                  {passphrase_env});
  ASSERT_EQ(beside.status, 0) << beside.out;
  // The RPC sync and the data directory sync share the wallet's checkpoint, which already stands
  // at 3, so reading the same chain the other way finds nothing new.
  EXPECT_EQ(beside.out.rfind("discovered_outputs: 0\n", 0), 0u) << beside.out;

  const auto rescan = run_program({"ringwallet-rescan", "-walletdir", wallet.string(), "-rpc", rpc, "-from-height",
                                   "2", "-batch", "1"},
                                  {passphrase_env});
  ASSERT_EQ(rescan.status, 0) << rescan.out;
  // Two outputs lie at height 2 and above, and a batch of one gives one progress line for each.
  EXPECT_EQ(count_prefixed(rescan.out, "rescan progress: current_gidx="), 2u) << rescan.out;
  EXPECT_TRUE(rescan.out.ends_with("rescanned_outputs: 2\n")) << rescan.out;

  const auto balance = run_program({"ringwallet-balance", "-walletdir", wallet.string(), "-rpc", rpc},
                                   {passphrase_env});
  ASSERT_EQ(balance.status, 0) << balance.out;
  EXPECT_NE(balance.out.find("\"checkpoint_gidx\": 3,"), std::string::npos) << balance.out;
  // After the rescan there are still three decrypted outputs and not five: the two that were
  // scanned again are not stored a second time.
  EXPECT_NE(balance.out.find("\"decrypted_outputs\": 3,"), std::string::npos) << balance.out;

  const fs::path status_file = wallets_.path() / "status.json";
  const auto autosync = run_program({"ringwallet-autosync", "-walletdir", wallet.string(), "-rpc", rpc, "-oneshot",
                                     "-status-file", status_file.string()},
                                    {passphrase_env});
  ASSERT_EQ(autosync.status, 0) << autosync.out;
  EXPECT_TRUE(autosync.out.starts_with("autosync wallet balance=")) << autosync.out;
  struct stat info {};
  ASSERT_EQ(::stat(status_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  node.signal(SIGTERM);
  // The line is awaited before the exit status is taken. Together they show that SIGTERM leads to
  // an orderly stop with status 0 and not to death by the signal.
  EXPECT_TRUE(node.wait_for("node stopped"));
  EXPECT_EQ(node.wait(), 0);
}

// ---- a wallet folder moved, a send killed, a transfer lost, a wallet restored ----

// The value of `"key": value,` in a printed status report ("" when absent).
std::string report_value(const std::string& report, const std::string& key) {
  // The value runs from behind the colon and space to the next comma or line end, so the last key
  // of an object, which has no comma, works too. From `"frozen_outputs": 0,` it takes "0". Strings
  // keep their quotes, which callers include in what they expect, and a string that holds a comma
  // would be cut there.
  const std::string marker = "\"" + key + "\": ";
  const std::size_t at = report.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return report.substr(from, report.find_first_of(",\n", from) - from);
}

// The program run by a shell from `cwd`, its two streams together.
testing::ProgramRun run_program_in(const fs::path& cwd, const std::vector<std::string>& args) {
  // After -c and its script, sh takes the next argument as $0 and the rest as $@, so the folder is
  // $0 and the program with its arguments is $@. Passed like this, the paths need no quoting. exec
  // puts the program in the shell's place, so the status is the program's own, and a failed cd
  // keeps it from running at all.
  std::vector<std::string> shell{"-c", "cd \"$0\" && exec \"$@\"", cwd.string(), testing::program().string()};
  shell.insert(shell.end(), args.begin(), args.end());
  Process process(shell, {}, "/bin/sh");
  testing::ProgramRun run;
  run.out = process.rest();
  run.status = process.wait();
  return run;
}

// A wallet folder is found from its own file, wherever a command runs and wherever the folder
// moves; its database is its owner's alone; a database that cannot be opened is named.
TEST_F(RingWalletProgram, AWalletFolderWorksFromAnyFolderAndAfterAMove) {
  const fs::path made_in = wallets_.path() / "a";
  fs::create_directories(made_in);
  // The relative path makes the difference between folders visible: the output shows the database
  // path as seen from the caller, while the wallet file stores it relative to its own folder.
  const auto made = run_program_in(made_in, {"ringwallet-init", "-walletdir", "j/wB"});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(lines_of(made.out).at(2), "db: j/wB/ringwallet.sqlite");
  const fs::path wallet = made_in / "j" / "wB";
  EXPECT_NE(common::read_file(wallet / "ringwallet.json", 1 << 20)->find("\"db_path\": \"ringwallet.sqlite\""),
            std::string::npos);
  const std::string address = lines_of(made.out).at(0).substr(std::string_view("address: ").size());
  ASSERT_EQ(run_program(with({"init"}, datadir_args())).status, 0);
  ASSERT_EQ(run_program(with({"mine", "-n", "2", "-address", address}, datadir_args())).status, 0);

  // From another folder (the test's own).
  const auto synced = run_program(with({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "datadir"},
                                       datadir_args()));
  ASSERT_EQ(synced.status, 0) << synced.out;
  // Two blocks at 5000000000 each.
  EXPECT_EQ(report_value(synced.out, "total_decrypted_balance"), "10000000000");
  struct stat info {};
  ASSERT_EQ(::stat((wallet / "ringwallet.sqlite").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Moved (as a backup restored elsewhere), and with the path an older version wrote.
  const fs::path moved = wallets_.path() / "restored";
  fs::rename(wallet, moved);
  // Replaces the text from the key to the end of its line. The new text has no comma, so this
  // relies on db_path being the last key of the object. Its ASSERT returns from the lambda alone,
  // not from the test.
  const auto write_db_path = [&](const std::string& db_path) {
    std::string file = *common::read_file(moved / "ringwallet.json", 1 << 20);
    const std::size_t at = file.find("\"db_path\"");
    file.replace(at, file.find('\n', at) - at, "\"db_path\": \"" + db_path + "\"");
    ASSERT_TRUE(common::write_file_atomic(moved / "ringwallet.json", common::as_bytes(file), 0600));
  };
  // The second value names a path that does not exist below the folder this test runs in. Both are
  // expected to lead to the database beside the moved wallet file, which the reported db_path
  // confirms.
  for (const std::string written : {"ringwallet.sqlite", "j/wB/ringwallet.sqlite"}) {
    write_db_path(written);
    const auto balance = run_program({"ringwallet-balance", "-walletdir", moved.string()});
    ASSERT_EQ(balance.status, 0) << balance.out;
    EXPECT_EQ(report_value(balance.out, "total_decrypted_balance"), "10000000000") << written;
    EXPECT_EQ(report_value(balance.out, "db_path"), "\"" + (moved / "ringwallet.sqlite").string() + "\"");
  }

  // The parent folder does not exist, so SQLite cannot create the file either. The message has to
  // name this path, which shows that an absolute db_path is used as written and not replaced by
  // the one in the wallet folder.
  const std::string nowhere = (wallets_.path() / "gone" / "w.sqlite").string();
  write_db_path(nowhere);
  const auto failed = run_program({"ringwallet-balance", "-walletdir", moved.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "ringwallet balance error: open " + nowhere + ": unable to open database file\n");
}

// A ringwallet.json holding only the 24 words that ringwallet-init showed restores the wallet: its
// address, and its funds after a sync.
TEST_F(RingWalletProgram, AWalletIsRestoredFromItsWordsAlone) {
  const auto made = run_program({"ringwallet-init", "-walletdir", (wallets_.path() / "original").string()});
  ASSERT_EQ(made.status, 0) << made.out;
  const auto lines = lines_of(made.out);
  ASSERT_EQ(lines.size(), 6u) << made.out;
  const std::string address = lines[0].substr(std::string_view("address: ").size());
  // The words are the fifth line of the output. Its line count is asserted above because a missing
  // line would shift this index.
  const std::string words = lines[4].substr(std::string_view("mnemonic: ").size());
  ASSERT_EQ(run_program(with({"init"}, datadir_args())).status, 0);
  ASSERT_EQ(run_program(with({"mine", "-n", "2", "-address", address}, datadir_args())).status, 0);

  const fs::path restored = wallets_.path() / "restored";
  fs::create_directories(restored);
  const std::string words_only = "{\"mnemonic\": \"" + words + "\"}\n";
  ASSERT_TRUE(common::write_file_atomic(restored / "ringwallet.json", common::as_bytes(words_only), 0600));
  const auto synced = run_program(with({"ringwallet-sync", "-walletdir", restored.string(), "-mode", "datadir"},
                                       datadir_args()));
  ASSERT_EQ(synced.status, 0) << synced.out;
  // The words alone have to lead to the same address. The reward payments were made to it, so the
  // balance below depends on this as well.
  EXPECT_EQ(report_value(synced.out, "address"), "\"" + address + "\"");
  EXPECT_EQ(report_value(synced.out, "total_decrypted_balance"), "10000000000");
  const std::string file = *common::read_file(restored / "ringwallet.json", 1 << 20);
  EXPECT_EQ(file.find(words.substr(0, 20)), std::string::npos);  // the words are sealed once completed
}

// A node that holds every "getdecoys" call unanswered until released: a send that asks has claimed
// its input and is building its transfer.
class StallingNode {
 public:
  StallingNode() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      const std::string body = exchange.read_body(1 << 16).value_or("");
      std::unique_lock lock(mutex_);
      // Other calls are answered with 503 at once, and only the request for decoys is held. The
      // wait gives up the mutex, so the test thread can see asked_ while the request stays open.
      if (body.find("\"getdecoys\"") != std::string::npos) {
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      (void)exchange.respond({.status = 503});
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Wakes a handler that is still waiting before the server is destroyed; stopping the server with
  // a request held could otherwise wait for it forever. The lock ends with this body, so the
  // handler can take the mutex again and answer.
  ~StallingNode() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Returns false when the patience runs out. asked_ stays set once a request has come, so a
  // request that arrives before this call is not missed.
  bool wait_for_decoys_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kPatience, [this] { return asked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
  std::unique_ptr<common::http::Server> server_;  // last: stopped first, once released
};

// A send killed while building leaves its input claimed and no journal entry. The next send names
// the frozen output and the command that frees it; ringwallet-sync frees it once the killed process
// is gone and ten minutes have passed since the claim, and not before.
TEST_F(RingWalletProgram, ASendKilledWhileBuildingHasItsInputFreedBySync) {
  const fs::path wallet = wallets_.path() / "w";
  init_and_mine(wallet, 3);
  const std::vector<std::string> sync =
      with({"ringwallet-sync", "-walletdir", wallet.string(), "-mode", "datadir"}, datadir_args());
  ASSERT_EQ(run_program(sync).status, 0);
  // The payee is a second wallet, made just for a valid address to send to.
  const std::string payee = lines_of(run_program({"ringwallet-init", "-walletdir", (wallets_.path() / "p").string()}).out)
                                .at(0)
                                .substr(std::string_view("address: ").size());
  {
    StallingNode node;
    Process send({"ringwallet-send", "-walletdir", wallet.string(), "-rpc", node.url(), "-to", payee, "-amount",
                  "1000000", "-fee", "5000"});
    ASSERT_TRUE(node.wait_for_decoys_asked()) << send.rest();
    // SIGKILL cannot be caught, so the send has no chance to release its claim. Waiting for the
    // process matters too, because the claim is freed only when its owner is gone. The expected
    // status follows the shell's rule: 128 + 9 = 137.
    send.signal(SIGKILL);
    EXPECT_EQ(send.wait(), 128 + SIGKILL);
  }
  const fs::path database = wallet / "ringwallet.sqlite";
  const auto frozen_gidx = [&] {
    SQLite::Database raw(database.string());
    // Gives the frozen indexes as one text: "" when there are none, "1" for one, "0,1" for two.
    // With three outputs an index has one digit, so the length of 1 checked below means exactly
    // one frozen output.
    return raw.execAndGet("SELECT COALESCE(GROUP_CONCAT(gidx), '') FROM outputs WHERE is_frozen = 1").getString();
  };
  const std::string gidx = frozen_gidx();
  ASSERT_EQ(gidx.size(), 1u) << gidx;

  const std::string down = "http://127.0.0.1:" + std::to_string(free_port());
  const auto refused = run_program({"ringwallet-send", "-walletdir", wallet.string(), "-rpc", down, "-to", payee,
                                    "-amount", "1000000", "-fee", "5000"});
  EXPECT_EQ(refused.status, 1);
  // The node is down here as well, yet the error is about the frozen input, so that check comes
  // before the missing node can end the command.
  EXPECT_EQ(refused.out, "ringwallet send error: wallet has frozen inputs (gidx " + gidx +
                             "); run ringwallet-sync, which frees the inputs of a send that stopped 10 minutes after "
                             "it claimed them, and verify recent_sent before sending again\n");

  const auto early = run_program(sync);
  ASSERT_EQ(early.status, 0) << early.out;
  // The discovered count is the first line, so no release was announced. The killed process is
  // already gone, which leaves the ten minutes as the condition that holds the input back.
  EXPECT_EQ(early.out.rfind("discovered_outputs: 0\n", 0), 0u) << early.out;
  EXPECT_EQ(frozen_gidx(), gidx);

  // Ten minutes later, as far as the claim can tell.
  SQLite::Database(database.string(), SQLite::OPEN_READWRITE).exec("UPDATE outputs SET frozen_at = frozen_at - 600");
  const auto freed = run_program(sync);
  ASSERT_EQ(freed.status, 0) << freed.out;
  EXPECT_EQ(freed.out.rfind("released frozen output gidx=" + gidx +
                                ": the send that claimed it stopped before recording it\ndiscovered_outputs: 0\n",
                            0),
            0u)
      << freed.out;
  EXPECT_EQ(report_value(freed.out, "frozen_outputs"), "0");
  // The freed input counts as spendable again, which brings the wallet back to its three outputs.
  EXPECT_EQ(report_value(freed.out, "spendable_outputs"), "3");
}

// A transfer of the journal that the node, when last asked, held in its pool.
wallet::SentTransaction pooled_transfer() {
  // raw_tx_hex is what times_sent looks for in the requests, so it has to be a text that does not
  // turn up in other calls.
  wallet::SentTransaction pooled;
  pooled.txid[0] = 0x4C;
  pooled.state = "pending";
  pooled.last_status = "mempool_v21";
  pooled.raw_tx_hex = "03000000feedface";
  return pooled;
}

// The wallet of `dir`, with `lost` in its journal, and `node` as a node over an empty chain that no
// longer knows the transfer and takes it when it is sent again.
void init_with_lost_transfer(const fs::path& dir, const wallet::SentTransaction& lost, testing::FakeRpcNode& node) {
  // The wallet has to exist before the journal entry is written into its folder. These ASSERTs
  // leave only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test
  // as well.
  ASSERT_EQ(run_program({"ringwallet-init", "-walletdir", dir.string()}).status, 0);
  ASSERT_TRUE(wallet::record_sent_murok_native(dir, lost));
  node.answer_result("getmuroknativeoutcount", R"({"out_count":0,"tip_height":7,"best_blockhash":""})");
  node.answer_result("gettxstatus", R"({"location":"not_found"})");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending"})");
}

// How many times `node` was sent the transaction of `sent`.
std::size_t times_sent(const testing::FakeRpcNode& node, const wallet::SentTransaction& sent) {
  // The quotes make the search match the whole JSON string and not a part of a longer one.
  // Requests are counted whatever their method, and the count runs from the node's start, so
  // repeated checks in a test see a running total.
  const std::string raw = "\"" + sent.raw_tx_hex + "\"";
  std::size_t n = 0;
  for (const auto& seen : node.seen()) n += seen.body.find(raw) != std::string::npos ? 1 : 0;
  return n;
}

// A transfer the node took and then lost (its pool emptied by a restart) is sent again by the next
// sync, which says so, at most once per ten minutes; but a node that took that re-send and lost it
// again (restarted once more within the ten minutes) has not refused it, and the next sync sends it
// at once, once per ten minutes so. The balance report shows the re-sends.
TEST_F(RingWalletProgram, ATransferThePoolLostIsSentAgainBySyncAtOnceWhenTheNodeHeldAndLostIt) {
  const fs::path wallet = wallets_.path() / "w";
  const wallet::SentTransaction lost = pooled_transfer();
  testing::FakeRpcNode node;
  ASSERT_NO_FATAL_FAILURE(init_with_lost_transfer(wallet, lost, node));
  const std::vector<std::string> sync{"ringwallet-sync", "-walletdir", wallet.string(), "-rpc", node.url()};

  const auto first = run_program(sync);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.rfind("sync progress: current_gidx=0 processed=0 discovered=0 total_outs=0\nrebroadcast txid " +
                                common::to_hex(lost.txid) + ": the node had lost it\ndiscovered_outputs: 0\n",
                            0),
            0u)
      << first.out;
  EXPECT_EQ(times_sent(node, lost), 1u);
  // The second run comes within ten minutes of the first re-send and the node still says
  // not_found, so nothing is sent and the total stays at 1.
  const auto again = run_program(sync);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("rebroadcast txid"), std::string::npos) << again.out;
  EXPECT_EQ(times_sent(node, lost), 1u);

  node.answer_result("gettxstatus", R"({"location":"mempool_v21"})");  // it took the re-send
  // This run is needed for its side effect: it records in the journal that the node held the
  // re-send. Without it the next not_found would look like the earlier one and would wait out the
  // ten minutes.
  EXPECT_EQ(run_program(sync).out.find("rebroadcast txid"), std::string::npos);
  node.answer_result("gettxstatus", R"({"location":"not_found"})");  // and lost it again
  const auto at_once = run_program(sync);
  ASSERT_EQ(at_once.status, 0) << at_once.out;
  EXPECT_NE(
      at_once.out.find("rebroadcast txid " + common::to_hex(lost.txid) + " at once: the node held it and lost it\n"),
      std::string::npos)
      << at_once.out;
  EXPECT_EQ(run_program(sync).out.find("rebroadcast txid"), std::string::npos);  // lost once more: it waits
  // Five syncs have run by now and two of them sent: the first one, and the one after the node had
  // held the transfer and lost it.
  EXPECT_EQ(times_sent(node, lost), 2u);

  const auto balance = run_program({"ringwallet-balance", "-walletdir", wallet.string()});
  ASSERT_EQ(balance.status, 0);
  EXPECT_EQ(report_value(balance.out, "rebroadcasts"), "2");
  EXPECT_EQ(report_value(balance.out, "state"), "\"pending\"");
}

// A transfer the node still records a passing refusal of (another spend pooled first, a ring member
// a switch took back) is sent again by a sync or an autosync pass, whose line says what the node said,
// not that it lost it.
TEST_F(RingWalletProgram, ATransferTheNodeRefusedForAPassingReasonIsSentAgainSayingSo) {
  constexpr std::string_view kInPool = "key_image_mempool_conflict: duplicate murok nullifier/linking tag";
  for (const std::string_view command : {"ringwallet-sync", "ringwallet-autosync"}) {
    SCOPED_TRACE(command);
    // Each command gets its own wallet and its own node, so the re-send of the first cannot hold
    // back the second and the count starts from zero.
    const fs::path wallet = wallets_.path() / std::string(command);
    wallet::SentTransaction refused = pooled_transfer();
    refused.last_status = "rejected";
    refused.last_error = kInPool;
    testing::FakeRpcNode node;
    ASSERT_NO_FATAL_FAILURE(init_with_lost_transfer(wallet, refused, node));
    // Doubled braces are literal ones in a fmt format string. The reason equals the last_error in
    // the journal, so the node and the wallet agree on the refusal.
    node.answer_result("gettxstatus", fmt::format(R"({{"location":"rejected","reason":"{}"}})", kInPool));
    std::vector<std::string> args{std::string(command), "-walletdir", wallet.string(), "-rpc", node.url()};
    // Autosync would otherwise go on with further passes, so -oneshot makes it end, and
    // -wait-ready 0 leaves out the wait for the node.
    if (command == "ringwallet-autosync") args.insert(args.end(), {"-oneshot", "-wait-ready", "0"});

    const auto pass = run_program(args);
    ASSERT_EQ(pass.status, 0) << pass.out;
    EXPECT_NE(pass.out.find("rebroadcast txid " + common::to_hex(refused.txid) +
                            ": the node had refused it for a passing reason: " + std::string(kInPool) + "\n"),
              std::string::npos)
        << pass.out;
    EXPECT_EQ(times_sent(node, refused), 1u);
  }
}

// An autosync pass, too, sends a transfer the node held and lost at once, before its refresh writes
// the node's new word over the one by which it goes at once: sent again moments ago and pooled, then
// lost by the node, it goes in the next pass, which records the at-once send.
TEST_F(RingWalletProgram, ATransferThePoolLostIsSentAgainByAutosyncAtOnceWhenTheNodeHeldAndLostIt) {
  const fs::path wallet = wallets_.path() / "w";
  const wallet::SentTransaction lost = pooled_transfer();
  testing::FakeRpcNode node;
  ASSERT_NO_FATAL_FAILURE(init_with_lost_transfer(wallet, lost, node));
  // Records a re-send made just now, which closes the ordinary ten-minute window. The journal
  // still says the node last held the transfer, and that is what lets the pass send it at once.
  ASSERT_TRUE(wallet::note_murok_native_rebroadcast(wallet, lost.txid, "", false, {}));
  // The status stays not_found until the transfer is sent and turns to pooled afterwards, so the
  // order of the pass decides what it reads. A refresh before the send would see not_found.
  node.answer_result_once_called("sendrawmuroknativetransaction", "gettxstatus", R"({"location":"mempool_v21"})");

  const auto pass = run_program(
      {"ringwallet-autosync", "-walletdir", wallet.string(), "-rpc", node.url(), "-oneshot", "-wait-ready", "0"});
  ASSERT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(
      pass.out.rfind("rebroadcast txid " + common::to_hex(lost.txid) + " at once: the node held it and lost it\n", 0),
      0u)
      << pass.out;
  EXPECT_EQ(times_sent(node, lost), 1u);
  const auto entry = wallet::find_sent_murok_native(wallet, lost.txid, {});
  ASSERT_TRUE(entry && *entry) << (entry ? "no entry" : entry.error().message());
  // One re-send noted by the test plus the one made by this pass.
  EXPECT_EQ((*entry)->rebroadcasts, 2);
  EXPECT_NE((*entry)->at_once_rebroadcast_at, 0);
  EXPECT_EQ((*entry)->last_status, "mempool_v21") << "the refresh after the send reads the node's new word";
}

}  // namespace
}  // namespace tarvel::cli
