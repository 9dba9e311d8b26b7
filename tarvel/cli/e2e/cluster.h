#pragma once
// Tests only: real `tarvel` processes on 127.0.0.1 for end-to-end tests. Every node writes its
// output to a log file of the run's folder; the run keeps that folder when its test failed, so the
// logs can be read afterwards. Nothing secret reaches a log: tokens travel in files, and the
// mnemonic lines of wallet commands are blanked before a command's output is logged.
//
// Every wait is bounded and named: a step that overruns fails the test with its own name.
//
// Threading: one test thread drives everything here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/process.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::cli::testing {

// The longest any one step of an end-to-end test may take.
inline constexpr common::Duration kStepLimit = std::chrono::seconds(150);

// The run's folder, with a random RPC token in the file `token` and a `logs` folder. Removed when
// the test passed; kept (and its path printed) when it failed.
class RunDir {
 public:
  RunDir();
  ~RunDir();
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path logs() const { return path_ / "logs"; }
  std::filesystem::path token_file() const { return path_ / "token"; }

 private:
  std::filesystem::path path_;
};

// Waits for a condition by asking it again every quarter second on `clock`, at most kStepLimit.
class StepWaiter {
 public:
  explicit StepWaiter(common::Clock& clock = common::real_clock()) : clock_(clock) {}
  // True once `done` holds; false after kStepLimit, with a test failure naming `step`.
  bool until(std::string_view step, const std::function<bool()>& done);

 private:
  common::Clock& clock_;
};

// `tarvel node` in the background on loopback ports picked here, its output in logs/<name>.log,
// its RPC token from the run's token file, no seeds beyond what `extra` names, NAT mapping off.
class NodeProcess {
 public:
  NodeProcess(const RunDir& run, std::string name, const std::filesystem::path& datadir,
              std::vector<std::string> extra = {});
  // The node's process ends with the object: a node still running is killed.
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  const std::string& name() const { return name_; }
  std::string p2p_address() const;
  std::string rpc_url() const;
  const rpcclient::Client& rpc() const { return rpc_; }
  std::string log_text() const;

  // The exit status (128 and the signal when a signal ended it) once the process ended, nullopt
  // while it runs; -1 when it never started.
  std::optional<int> exited();
  // SIGTERM, then waits for the end (step "stop <name>"); the exit status, or -1 when it overran
  // (the node is then killed with the object) or never started.
  int stop(StepWaiter& waiter);
  // SIGKILL, as a crash or an operator's kill -9 ends it, then waits for the end (step "kill
  // <name>"); the exit status, or -1 when it overran or never started.
  int kill(StepWaiter& waiter);
  // Starts the node again, on its folder with its ports and arguments, once it has ended.
  void restart();

 private:
  void start();

  std::string name_;
  std::filesystem::path log_path_;
  std::uint16_t p2p_port_ = 0;
  std::uint16_t rpc_port_ = 0;
  rpcclient::Client rpc_;
  std::vector<std::string> arguments_;
  std::optional<common::process::Child> child_;
};

// What a node stores for the block at one height: its hash and its ring payload.
struct StoredBlock {
  std::string blockhash{};
  std::string expected_payload_hash{};
  std::string payload_hash{};
  bool payload_applied = false;
  bool operator==(const StoredBlock&) const = default;
};
common::Status read_json(common::json_view::Value json, StoredBlock& out);

// The blocks at heights 1..`tip` as the node reports them; nullopt when a call fails.
std::optional<std::vector<StoredBlock>> stored_blocks(const rpcclient::Client& rpc, std::uint64_t tip);

// The hash `node` holds at `height`; empty when it holds none or the call fails.
std::string block_at(const NodeProcess& node, std::uint64_t height);

// Whether `node` answers with a chain of `height` blocks.
bool serves(const NodeProcess& node, std::uint64_t height);

// One run of the program to its end, with the command line and its output (mnemonic lines
// blanked) appended to logs/commands.log.
ProgramRun run_logged(const RunDir& run, const std::vector<std::string>& args);

// A new ring wallet in the run's folder `name` (`ringwallet-init`); its address, empty (with a
// test failure) when the command failed.
std::string init_wallet(const RunDir& run, std::string_view name);
// The same, with the 24 words the command showed once.
struct NewWallet {
  std::string address;
  std::string words;
};
NewWallet init_wallet_with_words(const RunDir& run, std::string_view name);
// A wallet folder `name` in the run's folder holding a ringwallet.json with `words` alone, as the
// README says to restore a wallet; its path.
std::filesystem::path restore_wallet(const RunDir& run, std::string_view name, std::string_view words);

// What the wallet in `wallet` holds: its rows (gidx, amount, spent, spent height, key image) in
// text order, the gidxs it holds frozen, its unspent amount, and its journal's state of `txid` (""
// when it has no entry). A wallet that does not open or read fails the test and holds nothing.
struct Holdings {
  std::vector<std::string> rows;
  std::vector<std::uint64_t> frozen;
  std::uint64_t unspent = 0;
  std::string journal_state;
};
Holdings holdings_of(const std::filesystem::path& wallet, const std::array<std::uint8_t, 32>& txid = {});

// The command line of wallet command `command` on the run's wallet `wallet` through `node`'s RPC,
// `extra` appended.
std::vector<std::string> wallet_args(const RunDir& run, std::string_view command, std::string_view wallet,
                                     const NodeProcess& node, std::vector<std::string> extra = {});

// `bytes` random bytes as lower-case hex, written with a newline to `path`, which only its owner
// may read or write; the hex text.
std::string write_secret_file(const std::filesystem::path& path, std::size_t bytes);

// The value of the first line "<label>: <value>" of `text`; empty when there is none.
std::string labelled(std::string_view text, std::string_view label);

// A copy of `text` with the value of every "mnemonic:" line replaced by "<hidden>".
std::string without_mnemonic(std::string_view text);

}  // namespace tarvel::cli::testing
