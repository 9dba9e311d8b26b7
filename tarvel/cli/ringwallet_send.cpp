#include "tarvel/cli/ringwallet_send.h"

#include <fmt/format.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_object.h"
#include "common/strings.h"
#include "tarvel/cli/helpers.h"
#include "tarvel/cli/ringwallet_options.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/fee/priced_build.h"
#include "tarvel/wallet/fee/send_quote.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::cli {
namespace {

using wallet::SentTransaction;

constexpr std::string_view kPrefix = "ringwallet send error:";
constexpr std::string_view kWarningPrefix = "ringwallet send warning:";
// What -memo does: the transaction carries nothing of it.
constexpr std::string_view kMemoStaysHome =
    "the memo is kept in this wallet's journal only and does not reach the receiver";
constexpr std::string_view kStatusLocalBuild = "local-build";
constexpr std::string_view kStatusBroadcastFailed = "broadcast-failed";
constexpr int kRefreshLimit = 50;
constexpr int kFeeSearchBuilds = 4;
constexpr std::uint64_t kDataDirDefaultFee = 10'000;
// A transaction is at most a block's weight; its hex, with room for line ends, stays below this.
constexpr std::size_t kMaxRawTxFileBytes = 16u << 20;

// One build with its fee detail, holding the build's inputs: they are released when the transfer
// is dropped, unless it is taken as the result.
struct BuiltTransfer {
  wallet::BuildHold hold;
  muroknative::MurokNativeTxV1 tx;
  muroknative::Hash32 txid{};
  wallet::AutoFeeEstimate detail{};

  RingSendBuild take(std::uint64_t fee) {
    hold.hand_on();
    return {common::to_hex(muroknative::serialize_full(tx)), fee, detail.vweight, txid};
  }
};

// Builds at `fee`, reads the build's fee detail and checks its vweight.
common::Result<BuiltTransfer> build_transfer(const rpcclient::Client& client, const wallet::WalletRef& wallet,
                                             const RingSendRequest& request, const RingSendWallet& operations,
                                             std::uint64_t fee) {
  wallet::SendBuildResult built =
      operations.builds.build(client, wallet, {request.to, request.amount, fee, request.memo, {}});
  wallet::BuildHold hold(operations.builds, wallet, built.txid);
  if (!built.tx) return std::unexpected(built.tx.error());
  const muroknative::Hash32 txid = built.txid ? *built.txid : muroknative::tx_id(*built.tx);
  auto detail = operations.estimate(client, *built.tx, request.fee_safety);
  if (!detail) return std::unexpected(detail.error());
  if (auto fits = wallet::check_policy_vweight(*detail); !fits) return std::unexpected(fits.error());
  return BuiltTransfer{std::move(hold), std::move(*built.tx), txid, std::move(*detail)};
}

// The status members of a journal update read from a broadcast's result map: text members only,
// blank ones replaced by `fallback`.
std::string text_member(const JsonFields& fields, const std::string& key, std::string_view fallback) {
  const auto it = fields.find(key);
  if (it != fields.end()) {
    auto parsed = common::json_view::parse(it->second.text);
    std::string text;
    if (parsed && parsed->kind == common::json_view::Kind::string && common::json_view::decode(*parsed, text) &&
        !text.empty()) {
      return text;
    }
  }
  return std::string(fallback);
}

void print_build_lines(const CommandIo& io, const RingSendBuild& build) {
  io.out << "txid: " << common::to_hex(build.txid) << '\n'
         << "fee: " << build.fee << '\n'
         << "vweight: " << build.vweight << '\n';
}

struct SendOptions {
  WalletDirOptions wallet_dir;
  std::string mode = "rpc";
  WalletRpcOptions rpc;
  StoreOptions store;
  common::Duration wait_ready = std::chrono::seconds(15);
  RingSendRequest request;
  std::string idempotency_key;
  bool build_only = false;
  std::string broadcast_only;
  bool quote_only = false;
  bool broadcast = true;

  void register_with(common::FlagSet& flags) {
    wallet_dir.register_with(flags);
    register_access_mode(flags, &mode);
    rpc.register_with(flags);
    store.register_with(flags);
    flags.duration_var(&wait_ready, "wait-ready", std::chrono::seconds(15), "wait for RPC readiness before broadcast");
    flags.string_var(&request.to, "to", "", "ring address");
    flags.uint64_var(&request.amount, "amount", 0, "amount in atomic units");
    flags.uint64_var(&request.fee, "fee", 0, "fee in atomic units (0 = auto-quote)");
    flags.float64_var(&request.fee_safety, "fee-safety", 1.1, "auto-fee safety multiplier", fee_safety_check("1.1"));
    flags.uint64_var(&request.max_auto_fee, "max-auto-fee", 0,
                     "fail auto-fee if suggested fee exceeds this amount (0 = no cap)");
    flags.string_var(&request.memo, "memo", "", "on-chain memo text (max 240 bytes)",
                     [](std::string_view memo) -> common::Status {
                       if (memo.size() <= std::size_t(wallet::kMemoMaxBytes)) return common::Status();
                       return common::fail("memo exceeds {} bytes", wallet::kMemoMaxBytes);
                     });
    flags.string_var(&idempotency_key, "idempotency-key", "", "deduplicate repeated send requests within this wallet");
    flags.bool_var(&build_only, "build-only", false, "build locally and print raw tx without broadcasting");
    flags.string_var(&broadcast_only, "broadcast-only", "", "broadcast an existing raw tx hex or file path");
    flags.bool_var(&quote_only, "quote-only", false,
                   "estimate fee/total and validate spendability without broadcasting");
    flags.bool_var(&broadcast, "broadcast", true, "broadcast after build (rpc mode)");
  }
};

// One run of the command after its options are read.
class SendRun {
 public:
  SendRun(const SendOptions& options, const CommandIo& io, const RingWalletEnvironment& environment,
          const RingSendWallet& operations, const rpcclient::Client& client, const wallet::WalletOptions& wallet_options)
      : options_(options),
        io_(io),
        environment_(environment),
        operations_(operations),
        client_(client),
        wallet_{options.wallet_dir.walletdir, wallet_options} {}

  int idempotent_reuse(const SentTransaction& entry);
  // Refreshes the journal, refuses a wallet with pending or frozen sends, and answers a quote:
  // nullopt when the send goes on to build.
  std::optional<int> check_wallet();
  int build_and_send();

 private:
  int fail(const common::Error& error) const { return fail_wallet_command(io_, kPrefix, error); }
  // Before a quote or a build with a memo: where the memo goes, on the error stream.
  void note_memo() const;
  // The refusal of a wallet with frozen inputs, naming them and what frees them.
  int refuse_frozen() const;
  int build_from_data_dir();
  // Journals a build; when that fails, releases the build's inputs and fails the command, since a
  // transfer the journal does not hold escapes the idempotency key and the in-flight refusal.
  std::optional<int> record(const RingSendBuild& build, std::string_view state) const;
  // A journal write that fails after the record (an update, a release) does not change the outcome
  // or the exit status: a line on standard error names the transfer and the write, so that a script
  // checks the journal instead of retrying and paying twice.
  void warn(const muroknative::Hash32& txid, std::string_view write, const common::Error& error) const;
  void store_state(const muroknative::Hash32& txid, std::string_view state, std::string_view last_status,
                   std::string_view last_error) const;
  // Releases the inputs a build froze; a failure is warned about, as it leaves them frozen until the
  // journal refresh or a rescan frees them.
  void release_inputs(const muroknative::Hash32& txid) const;

  const SendOptions& options_;
  const CommandIo& io_;
  const RingWalletEnvironment& environment_;
  const RingSendWallet& operations_;
  const rpcclient::Client& client_;
  const wallet::WalletRef wallet_;
};

int SendRun::idempotent_reuse(const SentTransaction& entry) {
  JsonFields report{{"idempotent_reuse", common::nested_json(true)},
                    {"txid", common::nested_json(common::to_hex(entry.txid))},
                    {"fee", common::nested_json(entry.fee)},
                    {"memo", common::nested_json(entry.memo)},
                    {"state", common::nested_json(entry.state)},
                    {"location", common::nested_json(entry.last_status)},
                    {"reason", common::nested_json(entry.last_error)}};
  if (auto status = client_.get_tx_status(entry.txid)) {
    report["state"] = common::nested_json(status->state);
    report["location"] = common::nested_json(status->location);
    report["reason"] = common::nested_json(status->reason);
    report["confirmations"] = common::nested_json(status->confirmations);
    report["weight"] = common::nested_json(status->weight);
    report["vweight"] = common::nested_json(status->vweight);
    if (status->fee != 0)
      report["fee"] = common::nested_json(status->fee);
    store_state(entry.txid, status->state.empty() ? entry.state : status->state,
                status->location.empty() ? entry.last_status : status->location, status->reason);
  }
  io_.out << "txid: " << common::to_hex(entry.txid) << '\n';
  if (entry.fee != 0) io_.out << "fee: " << entry.fee << '\n';
  print_json(io_, report);
  return 0;
}

std::optional<int> SendRun::check_wallet() {
  // Best effort: a node that cannot be reached leaves the journal as it is.
  (void)wallet::refresh_ring_wallet_tx_statuses(&client_, wallet_.dir, kRefreshLimit, wallet_.options);
  // Without the report neither refusal can be checked, and sending anyway is how a retry pays twice.
  auto status = wallet::ring_wallet_status(wallet_.dir, wallet_.options, environment_.env);
  if (!status) return fail(status.error());
  if (status_count(*status, "pending_outgoing") > 0) {
    return fail_command(io_, kPrefix,
                        "wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync before "
                        "sending again");
  }
  if (status_count(*status, "frozen_outputs") > 0) return refuse_frozen();
  if (!options_.quote_only) return std::nullopt;

  note_memo();
  const RingSendRequest& request = options_.request;
  JsonFields report{
      {"wallet_status", common::nested_json(*status)},
      {"memo", common::nested_json(request.memo)},
      {"memo_bytes", common::nested_json(request.memo.size())},
      {"memo_max_bytes", common::nested_json(wallet::kMemoMaxBytes)}};
  auto quote = operations_.quote(client_, wallet_, request);
  if (quote) {
    report["quote"] = *quote;
  } else {
    report["error"] = common::nested_json(format_wallet_error(quote.error()));
  }
  print_json(io_, report);
  // A failed quote is a failure, though its report is printed all the same.
  return quote ? 0 : 1;
}

int SendRun::refuse_frozen() const {
  auto claims = wallet::list_frozen_claims(wallet_.dir, wallet_.options);
  if (!claims) return fail(claims.error());
  std::string gidxs;
  for (const wallet::FrozenClaim& claim : *claims) gidxs += (gidxs.empty() ? "" : ", ") + std::to_string(claim.gidx);
  return fail_command(io_, kPrefix,
                      fmt::format("wallet has frozen inputs (gidx {}); run ringwallet-sync, which frees the inputs of "
                                  "a send that stopped {} minutes after it claimed them, and verify recent_sent before "
                                  "sending again",
                                  gidxs, wallet::kStalledSendAge.count() / 60));
}

std::optional<int> SendRun::record(const RingSendBuild& build, std::string_view state) const {
  SentTransaction entry;
  entry.txid = build.txid;
  entry.recipient_address = options_.request.to;
  entry.sent_amount = options_.request.amount;
  entry.fee = build.fee;
  entry.raw_tx_hex = build.raw_hex;
  entry.memo = options_.request.memo;
  entry.idempotency_key = std::string(common::trim_space(options_.idempotency_key));
  entry.state = std::string(state);
  entry.last_status = std::string(kStatusLocalBuild);
  auto recorded = wallet::record_sent_murok_native(wallet_.dir, entry, wallet_.options);
  if (recorded) return std::nullopt;
  release_inputs(build.txid);
  return fail(recorded.error());
}

void SendRun::warn(const muroknative::Hash32& txid, std::string_view write, const common::Error& error) const {
  io_.err << kWarningPrefix << " txid " << common::to_hex(txid) << ": " << write << " failed: " << error.message()
          << '\n';
}

void SendRun::store_state(const muroknative::Hash32& txid, std::string_view state, std::string_view last_status,
                          std::string_view last_error) const {
  auto stored = wallet::update_sent_murok_native_state(wallet_.dir, txid, state, last_status, last_error,
                                                        wallet_.options);
  if (!stored) warn(txid, fmt::format("storing journal state \"{}\"", state), stored.error());
}

void SendRun::release_inputs(const muroknative::Hash32& txid) const {
  auto released = wallet::clear_ring_wallet_frozen_for_tx(wallet_.dir, txid, wallet_.options);
  if (!released) warn(txid, "releasing its frozen inputs", released.error());
}

void SendRun::note_memo() const {
  if (!options_.request.memo.empty()) io_.err << kWarningPrefix << ' ' << kMemoStaysHome << '\n';
}

int SendRun::build_and_send() {
  note_memo();
  const WalletAccessMode mode = parse_access_mode(options_.mode);
  if (mode == WalletAccessMode::datadir) return build_from_data_dir();

  auto built = build_ring_send_rpc(&client_, wallet_, options_.request, operations_, io_);
  if (!built) {
    if (mode == WalletAccessMode::rpc) return fail(built.error());
    return build_from_data_dir();
  }
  // An unsent transfer is journaled apart from a pending one, and its inputs are free again at once:
  // otherwise it would block every later send until it confirmed, which it never does unless sent
  // by hand (the refresh then follows it).
  if (options_.build_only || !options_.broadcast) {
    if (auto failed = record(*built, wallet::kSentStateBuiltUnsent)) return *failed;
    release_inputs(built->txid);
    print_build_lines(io_, *built);
    io_.out << "raw_muroknative_tx: " << built->raw_hex << '\n';
    return 0;
  }
  if (auto failed = record(*built, wallet::kSentStateBuilt)) return *failed;

  auto sent = [&]() -> common::Result<JsonFields> {
    if (auto ready = wait_rpc(&client_, options_.wait_ready, *environment_.clock); !ready) {
      return std::unexpected(ready.error());
    }
    return wallet::send_and_check(client_, built->raw_hex, *environment_.clock);
  }();
  if (!sent && sent.error().is(wallet::kBroadcastOutcomeUnknown)) {
    // The node may mine it: sending again, or spending its inputs elsewhere, would pay twice. The
    // entry stays pending with its inputs frozen until the refresh sees it mined or dropped.
    store_state(built->txid, wallet::kSentStatePending, wallet::kSentStatePending, sent.error().message());
    return fail(sent.error());
  }
  if (!sent) {
    // The node may have taken the transfer even so: the entry stays open for the refresh, which
    // settles it either way, and the inputs are free meanwhile.
    store_state(built->txid, wallet::kSentStateBroadcastFailed, kStatusBroadcastFailed, sent.error().message());
    release_inputs(built->txid);
    if (mode == WalletAccessMode::rpc) return fail(sent.error());
    io_.out << "rpc send fallback: " << format_wallet_error(sent.error()) << '\n';
    return build_from_data_dir();
  }
  store_state(built->txid, text_member(*sent, "state", wallet::kSentStatePending),
              text_member(*sent, "location", wallet::kSentStatePending), text_member(*sent, "reason", ""));
  (void)wallet::refresh_ring_wallet_tx_statuses(&client_, wallet_.dir, kRefreshLimit, wallet_.options);
  print_build_lines(io_, *built);
  print_json(io_, *sent);
  return 0;
}

int SendRun::build_from_data_dir() {
  auto opened = open_chain_read_only(options_.store, environment_.env);
  if (!opened) return fail_wallet_command(io_, "openChain error:", opened.error().error);
  const RingSendRequest& request = options_.request;
  const std::uint64_t fee = request.fee != 0 ? request.fee : kDataDirDefaultFee;
  wallet::SendBuildResult built = wallet::build_murok_native_from_wallet_chain_with_memo(
      opened->chain.get(), wallet_.dir, request.to, request.amount, fee, request.memo, wallet_.options);
  if (!built.tx) {
    if (built.txid) release_inputs(*built.txid);
    return fail(built.tx.error());
  }
  const muroknative::Hash32 txid = built.txid ? *built.txid : muroknative::tx_id(*built.tx);
  const std::string raw_hex = common::to_hex(muroknative::serialize_full(*built.tx));
  // Journaled as unsent with its inputs released, as -build-only does: nothing here broadcasts it.
  if (auto failed = record({raw_hex, fee, 0, txid}, wallet::kSentStateBuiltUnsent)) return *failed;
  release_inputs(txid);
  io_.out << "txid: " << common::to_hex(txid) << '\n' << "raw_muroknative_tx: " << raw_hex << '\n';
  opened->close();
  return 0;
}

}  // namespace

RingSendWallet ring_send_wallet() {
  return {
      .builds = wallet::WalletBuilds::rpc(),
      .estimate =
          [](const rpcclient::Client& client, const muroknative::MurokNativeTxV1& tx, double safety) {
            return wallet::estimate_auto_fee_for_tx_detailed(&client, &tx, safety);
          },
      .quote = [](const rpcclient::Client& client, const wallet::WalletRef& wallet,
                  const RingSendRequest& request) -> common::Result<common::RawJson> {
        auto quote = wallet::quote_murok_native_from_wallet_rpc(&client, wallet, request.to, request.amount,
                                                                request.fee, request.max_auto_fee,
                                                                request.fee_safety, request.memo);
        if (!quote) return std::unexpected(quote.error());
        return common::nested_json(*quote);
      },
  };
}

common::Result<RingSendBuild> build_ring_send_rpc(const rpcclient::Client* client, const wallet::WalletRef& wallet,
                                                  const RingSendRequest& request, const RingSendWallet& operations,
                                                  const CommandIo& io) {
  if (client == nullptr) return common::fail("rpc client is required");
  if (request.fee != 0) {
    auto transfer = build_transfer(*client, wallet, request, operations, request.fee);
    if (!transfer) return std::unexpected(transfer.error());
    return transfer->take(request.fee);
  }

  std::uint64_t trial_fee = 0;
  std::optional<BuiltTransfer> previous;
  for (int attempt = 0;; ++attempt) {
    previous.reset();  // the replaced build's inputs are free again
    const bool last = attempt + 1 == kFeeSearchBuilds;
    if (last && request.max_auto_fee > 0 && request.max_auto_fee < trial_fee) {
      return std::unexpected(wallet::auto_fee_exceeds_cap(trial_fee, request.max_auto_fee));
    }
    io.err << fmt::format("building transfer: attempt {}/{} fee={}\n", attempt + 1, kFeeSearchBuilds, trial_fee)
           << std::flush;
    auto transfer = build_transfer(*client, wallet, request, operations, trial_fee);
    if (!transfer) return std::unexpected(transfer.error());
    // The fourth build keeps the fee it was built with: a suggestion that keeps rising with the
    // fee it is asked about would otherwise never settle.
    if (last) return transfer->take(trial_fee);
    const std::uint64_t suggested = transfer->detail.fee;
    if (suggested == 0) return common::fail("node returned zero auto-fee suggestion");
    if (request.max_auto_fee > 0 && suggested > request.max_auto_fee) {
      return std::unexpected(wallet::auto_fee_exceeds_cap(suggested, request.max_auto_fee));
    }
    if (trial_fee != 0 && trial_fee >= suggested) return transfer->take(trial_fee);
    previous = std::move(*transfer);
    trial_fee = suggested;
  }
}

common::Result<LoadedRawTx> load_raw_tx(std::string_view value) {
  std::string text(common::trim_space(value));
  std::error_code ignored;
  const std::filesystem::path path(text);
  if (!text.empty() && std::filesystem::exists(path, ignored) && !std::filesystem::is_directory(path, ignored)) {
    auto content = common::read_file(path, kMaxRawTxFileBytes);
    if (!content) return std::unexpected(content.error());
    text = std::string(common::trim_space(*content));
  }
  auto tx = rpcclient::parse_ring_tx(text);
  if (!tx) return std::unexpected(tx.error());
  return LoadedRawTx{std::move(text), muroknative::tx_id(*tx)};
}

double status_count(const wallet::StatusMap& status, const std::string& key) {
  const auto it = status.find(key);
  if (it == status.end()) return 0;
  return std::visit(
      [](const auto& value) -> double {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(value);
        } else {
          return 0;
        }
      },
      it->second.value);
}

int cmd_ring_wallet_send(std::span<const std::string> args, const CommandIo& io,
                         const RingWalletEnvironment& environment, const RingSendWallet& wallet) {
  common::FlagSet flags("ringwallet-send");
  SendOptions options;
  options.register_with(flags);
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto client = options.rpc.make_client(environment.env);
  if (!client) return fail_command(io, kPrefix, client.error().message());
  const std::string key(common::trim_space(options.idempotency_key));

  if (!common::trim_space(options.broadcast_only).empty()) {
    auto loaded = load_raw_tx(options.broadcast_only);
    if (!loaded) return fail_wallet_command(io, kPrefix, loaded.error());
    if (auto ready = wait_rpc(client->get(), options.wait_ready, *environment.clock); !ready) {
      return fail_wallet_command(io, kPrefix, ready.error());
    }
    auto sent = wallet::send_and_check(**client, loaded->hex, *environment.clock);
    if (!sent) return fail_wallet_command(io, kPrefix, sent.error());
    print_json(io, *sent);
    return 0;
  }

  if (common::trim_space(options.request.to).empty() || options.request.amount == 0) {
    io.out << "usage: -to <ring address> -amount <atomic units> [-memo text]\n";
    return 1;
  }

  auto access = make_wallet_access(options.wallet_dir, environment.env, error_sink(io));
  if (!access) return fail_command(io, kPrefix, access.error().message());
  const wallet::WalletOptions& wallet_options = (*access)->options();
  SendRun run(options, io, environment, wallet, **client, wallet_options);

  if (!key.empty()) {
    auto found = wallet::find_sent_murok_native_by_idempotency_key(options.wallet_dir.walletdir, key, wallet_options);
    if (!found) return fail_wallet_command(io, kPrefix, found.error());
    if (*found) return run.idempotent_reuse(**found);
  }
  if (auto ended = run.check_wallet()) return *ended;
  return run.build_and_send();
}

}  // namespace tarvel::cli
