/*
 * Runs real node and wallet commands for end-to-end tests, all working out of one temporary
 * folder. The folder's token file must exist before a node is built, because the node's own RPC
 * client and the processes it talks to all take the token from there. A node keeps its ports,
 * arguments and log path for its whole life, so it can be stopped and started again under the same
 * addresses. Failures are recorded as non-fatal test failures and the helpers then return false,
 * -1, nullopt or empty values, so callers have to check what they got.
 */
#include "tarvel/cli/e2e/cluster.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/hex.h"
#include "common/random.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::cli::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fresh_folder() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, which
  // then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string port_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> node_arguments(const RunDir& run, const std::filesystem::path& datadir,
                                        std::uint16_t p2p_port, std::uint16_t rpc_port,
                                        std::vector<std::string> extra) {
  // No seed: a node reaches only the peers a test names.
  std::vector<std::string> args{"node",        "-datadir",       datadir.string(),
                                "-listen",     port_address(p2p_port),
                                "-rpc",        port_address(rpc_port),
                                "-rpc-token-file", run.token_file().string(),
                                "-nat-map=false", "-db-sync", "normal"};
  args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return args;
}

}  // namespace

RunDir::RunDir() : path_(fresh_folder()) {
  std::filesystem::create_directories(logs());
  // 16 random bytes become 32 hex characters.
  write_secret_file(token_file(), 16);
}

RunDir::~RunDir() {
  // Judged when the object is destroyed, so it must outlive the checks that matter and the
  // processes that write into the folder. A skipped test has no failure and its folder is removed.
  if (::testing::Test::HasFailure()) {
    std::cerr << "end-to-end run kept for inspection: " << path_.string() << '\n';
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool StepWaiter::until(std::string_view step, const std::function<bool()>& done) {
  const common::Clock::SteadyTime deadline = clock_.steady_now() + kStepLimit;
  for (;;) {
    // Asked before the deadline is looked at, so a condition that already holds passes without a
    // sleep, and one that comes true during the last sleep still counts. A slow call of done() is
    // not cut short.
    if (done()) return true;
    if (clock_.steady_now() >= deadline) break;
    clock_.sleep(250ms);
  }
  ADD_FAILURE() << "step \"" << step << "\" overran " << common::format_duration(kStepLimit);
  return false;
}

// Members are initialised in the order the class declares them: the log path reads name_ because
// the parameter has been moved from, and the RPC client and arguments need both ports already
// picked.
NodeProcess::NodeProcess(const RunDir& run, std::string name, const std::filesystem::path& datadir,
                         std::vector<std::string> extra)
    : name_(std::move(name)),
      log_path_(run.logs() / (name_ + ".log")),
      p2p_port_(free_port()),
      rpc_port_(free_port()),
      rpc_(
          "http://" + port_address(rpc_port_),
          [&] {
            std::ifstream in(run.token_file());
            std::string token;
            // getline drops the newline that write_secret_file puts after the token.
            std::getline(in, token);
            return token;
          }(),
          10s),
      arguments_(node_arguments(run, datadir, p2p_port_, rpc_port_, std::move(extra))) {
  start();
}

void NodeProcess::start() {
  // Appending keeps the output of earlier starts when restart() reuses the same log.
  auto started = common::process::Child::start(
      {.program = program().string(), .arguments = arguments_},
      {.output = {common::process::Sink::Kind::append, log_path_}, .errors = {common::process::Sink::Kind::output}});
  if (!started) {
    ADD_FAILURE() << "cannot start node " << name_ << ": " << started.error().message();
    return;
  }
  child_.emplace(std::move(*started));
}

void NodeProcess::restart() {
  // Dropping the old child first means a failed start leaves child_ empty, so exited() gives -1
  // and not the status of the earlier run.
  child_.reset();
  start();
}

int NodeProcess::kill(StepWaiter& waiter) {
  if (!child_) return -1;
  child_->signal(SIGKILL);
  if (!waiter.until("kill " + name_, [&] { return exited().has_value(); })) return -1;
  // A node ended by this signal gives 137, which is 128 + 9.
  return *exited();
}

std::string NodeProcess::p2p_address() const { return port_address(p2p_port_); }
std::string NodeProcess::rpc_url() const { return rpc_.url(); }
std::string NodeProcess::log_text() const { return read_all(log_path_); }

std::optional<int> NodeProcess::exited() {
  // A value and not nullopt, so a wait for the end of a node that never started finishes at once.
  if (!child_) return -1;
  const auto exit = child_->exited();
  return exit ? std::optional<int>(exit->shell_status()) : std::nullopt;
}

int NodeProcess::stop(StepWaiter& waiter) {
  if (!child_) return -1;
  child_->signal(SIGTERM);
  if (!waiter.until("stop " + name_, [&] { return exited().has_value(); })) return -1;
  return *exited();
}

common::Status read_json(common::json_view::Value json, StoredBlock& out) {
  return common::json_view::Fields::of(json, "StoredBlock")
      .field("blockhash", out.blockhash)
      .field("expected_payload_hash", out.expected_payload_hash)
      .field("payload_hash", out.payload_hash)
      .field("payload_applied", out.payload_applied)
      .finish();
}

std::optional<std::vector<StoredBlock>> stored_blocks(const rpcclient::Client& rpc, std::uint64_t tip) {
  // The block at height h sits at index h - 1. A tip of 0 gives an empty list, not nullopt.
  std::vector<StoredBlock> blocks(tip);
  for (std::uint64_t height = 1; height <= tip; ++height) {
    if (!rpc.call_into("getmuroknativepayloadbyheight", std::vector<std::uint64_t>{height}, blocks[height - 1])) {
      return std::nullopt;
    }
  }
  return blocks;
}

std::string block_at(const NodeProcess& node, std::uint64_t height) {
  const auto blocks = stored_blocks(node.rpc(), height);
  return blocks && blocks->size() == height ? blocks->back().blockhash : std::string();
}

bool serves(const NodeProcess& node, std::uint64_t height) {
  auto count = node.rpc().get_block_count();
  // Exact equality: a node already past the height gives false, so this suits a chain that is not
  // growing. A failed call is also false, which lets StepWaiter poll a node that is still
  // starting.
  return count && *count == height;
}

std::string without_mnemonic(std::string_view text) {
  std::string out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Matches only at the start of a line, where labelled() looks too. Each line gets a newline,
    // even a last one that had none.
    out += line.rfind("mnemonic:", 0) == 0 ? "mnemonic: <hidden>" : line;
    out += '\n';
  }
  return out;
}

ProgramRun run_logged(const RunDir& run, const std::vector<std::string>& args) {
  ProgramRun result = run_program(args);
  std::ofstream log(run.logs() / "commands.log", std::ios::app);
  log << "$ tarvel";
  // Arguments are logged as they are, so a secret must be passed by file and not on the command
  // line.
  for (const std::string& arg : args) log << ' ' << arg;
  log << "\nstatus " << result.status << "\n--- stdout\n"
      << without_mnemonic(result.out) << "--- stderr\n"
      << without_mnemonic(result.err) << '\n';
  // The caller gets the output with its mnemonic intact, which init_wallet_with_words needs.
  return result;
}

std::string init_wallet(const RunDir& run, std::string_view name) { return init_wallet_with_words(run, name).address; }

NewWallet init_wallet_with_words(const RunDir& run, std::string_view name) {
  const ProgramRun made = run_logged(run, {"ringwallet-init", "-walletdir", (run.path() / name).string()});
  EXPECT_EQ(made.status, 0) << without_mnemonic(made.out) << made.err;
  NewWallet wallet{labelled(made.out, "address"), labelled(made.out, "mnemonic")};
  EXPECT_FALSE(wallet.address.empty()) << without_mnemonic(made.out);
  // 24 words have 23 spaces between them. The message leaves the words out, as test output is not
  // blanked.
  EXPECT_EQ(std::ranges::count(wallet.words, ' '), 23) << "24 words";
  return wallet;
}

std::filesystem::path restore_wallet(const RunDir& run, std::string_view name, std::string_view words) {
  const std::filesystem::path dir = run.path() / name;
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // The words go into the JSON unescaped, so they must be plain words and spaces.
  const std::string file = "{\"mnemonic\": \"" + std::string(words) + "\"}\n";
  EXPECT_TRUE(common::write_file_atomic(dir / "ringwallet.json", common::as_bytes(file), 0600));
  return dir;
}

Holdings holdings_of(const std::filesystem::path& wallet, const std::array<std::uint8_t, 32>& txid) {
  Holdings held;
  auto opened = wallet::open_ring_sqlite(wallet);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return held;
  auto outputs = opened->store->list_recent_outputs(0);
  EXPECT_TRUE(outputs) << outputs.error().message();
  // A failed listing is walked as an empty one, so the journal is still read.
  for (const wallet::OwnedOutput& out : outputs ? *outputs : std::vector<wallet::OwnedOutput>{}) {
    // An output with gidx 7 and amount 500, spent at height 12, starts "7 amount=500 spent=1@12".
    held.rows.push_back(std::to_string(out.gidx) + " amount=" + std::to_string(out.amount) +
                        " spent=" + std::to_string(out.is_spent) + "@" + std::to_string(out.spent_at_height) +
                        " key_image=" + common::to_hex(out.key_image));
    if (out.is_frozen) held.frozen.push_back(out.gidx);
    // Frozen outputs count here too while they are unspent.
    if (!out.is_spent) held.unspent += out.amount;
  }
  // Text order makes rows comparable whatever order the store lists them in; gidx 10 sorts before
  // gidx 9.
  std::ranges::sort(held.rows);
  auto sent = opened->store->list_sent_transactions(0);
  EXPECT_TRUE(sent) << sent.error().message();
  if (sent) {
    const auto entry = std::ranges::find(*sent, txid, &wallet::SentTransaction::txid);
    if (entry != sent->end()) held.journal_state = entry->state;
  }
  return held;
}

std::vector<std::string> wallet_args(const RunDir& run, std::string_view command, std::string_view wallet,
                                     const NodeProcess& node, std::vector<std::string> extra) {
  std::vector<std::string> args{std::string(command), "-walletdir", (run.path() / wallet).string(), "-rpc",
                                node.rpc_url(),       "-rpc-token-file", run.token_file().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string write_secret_file(const std::filesystem::path& path, std::size_t bytes) {
  std::vector<std::uint8_t> secret(bytes);
  common::os_random().fill(secret);
  const std::string text = common::to_hex(secret);
  {
    std::ofstream out(path);
    // Narrowed while the file is still empty, before the secret is written. The end of the block
    // closes the stream, so the file is complete on return.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    out << text << '\n';
  }
  return text;
}

std::string labelled(std::string_view text, std::string_view label) {
  const std::string prefix = std::string(label) + ": ";
  // The label counts only at the start of the text or right after a newline. In "mode: x\naddress:
  // abc\n" the label address is found at 7, the newline, so at moves to 8 and the value runs from
  // 17 up to 20.
  std::size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix);
  if (at == std::string_view::npos) return "";
  if (text[at] == '\n') ++at;
  const std::size_t start = at + prefix.size();
  // Without a closing newline the length is huge and substr stops at the end of the text.
  return std::string(text.substr(start, text.find('\n', start) - start));
}

}  // namespace tarvel::cli::testing
