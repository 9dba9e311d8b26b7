/*
 * Reports a wallet's balances, journal and sync position as a map of named values, and rescans a
 * wallet from a chosen height. The report reads everything through one opened store and sums it in
 * memory. A rescan sets a mark in the database, resets, runs the ordinary sync and clears the mark
 * last. That mark links the two halves: the report turns it into a warning, and the next rescan
 * starts no higher than it. The chain and node forms only wrap their source and share the same
 * rescan steps.
 */
#include "tarvel/wallet/status/status.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/hex.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

namespace {

// Constant texts for clients: every wallet of this build reports the same ones.
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"legacy_output_hygiene_marker", "TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1"},
    {"proof_spendable_filter", "buildfix14cr5-clean-latest-canonical-only"},
    {"v19_state_migration_spendable_importer_marker", "TARVEL_V19_STATE_MIGRATION_SPENDABLE_IMPORTER_CO=1"},
    {"pre_v19_archive_balance_marker", "TARVEL_PRE_V19_ARCHIVE_BALANCE_CO=1"},
    {"v19_migrated_wallet_marker", "TARVEL_V19_MIGRATED_WALLET_CO=1"},
    {"pre_v19_direct_spend_disabled_marker", "TARVEL_PRE_V19_DIRECT_SPEND_DISABLED_CO=1"},
    {"v19_archive_balance_import_action_marker", "TARVEL_V19_ARCHIVE_BALANCE_IMPORT_ACTION_CP=1"},
    {"v19_imported_archive_spendable_marker", "TARVEL_V19_IMPORTED_ARCHIVE_SPENDABLE_CP=1"},
    {"v19_same_mnemonic_migration_marker", "TARVEL_V19_SAME_MNEMONIC_MIGRATION_CP=1"},
    {"clean_latest_canonical_only_marker", "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1"},
    {"pre_v19_import_removed_marker", "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1"},
    {"legacy_noncanonical_path_removed_marker", "TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1"},
    {"v19_single_transfer_path_marker", "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1"},
};

// Journal states that still hold their inputs.
bool is_pending_state(std::string_view state) { return state == "pending" || state == "accepted" || state == "built"; }

// Copies the view into a string of its own, so the report does not depend on the row the text came
// from.
StatusValue text(std::string_view value) { return {std::string(value)}; }

// One journal entry as listed under "recent_sent". The hash becomes hex, while amounts, times and
// counters keep their numeric types.
StatusMap sent_entry(const SentTransaction& sent) {
  return {
      {"txid", text(common::to_hex(sent.txid))},
      {"state", text(sent.state)},
      {"amount", {sent.sent_amount}},
      {"fee", {sent.fee}},
      {"memo", text(sent.memo)},
      {"updated_at", {sent.updated_at}},
      {"last_status", text(sent.last_status)},
      {"last_error", text(sent.last_error)},
      {"idempotency_key", text(sent.idempotency_key)},
      {"rebroadcasts", {sent.rebroadcasts}},
      {"rebroadcast_at", {sent.rebroadcast_at}},
  };
}

// The report's "rescan": empty, or what to do about a rescan that has not finished.
std::string rescan_note(const std::optional<std::uint64_t>& mark) {
  // Tests whether a mark exists, not its value: a mark of 0 is an unfinished rescan from the start
  // and still gives the note, with "-from-height 0".
  if (!mark) return {};
  return fmt::format("rescan incomplete: run ringwallet-rescan -from-height {} again; until it finishes, spent "
                     "outputs may count as spendable",
                     *mark);
}

// One entry of "recent_received_memos". The memo goes in as stored; the caller trims it only to
// decide whether it is blank.
StatusMap memo_entry(const OwnedOutput& output) {
  return {
      {"txid", text(common::to_hex(output.txid))}, {"gidx", {output.gidx}},     {"height", {output.height}},
      {"vout", {std::uint64_t{output.vout}}},      {"amount", {output.amount}}, {"memo", text(output.memo)},
  };
}

// Turns a failed read into a default value and drops the error. It suits only figures that no send
// depends on; the reads that gate sends return their errors instead.
template <typename T>
T value_or_zero(common::Result<T> read) {
  return read ? std::move(*read) : T{};
}

}  // namespace

// The type held at run time picks the writer's overload. std::visit compiles the call for each
// alternative, so a type added to the variant also needs a matching writer.value.
void write_json(common::JsonWriter& writer, const StatusValue& value) {
  std::visit([&](const auto& held) { writer.value(held); }, value.value);
}

// The first variable that is not blank decides, even if it does not parse: "abc" in the first
// gives 0 although the second says 900, while a blank first lets the 900 through. A result of 0
// therefore means unset, unreadable or really 0.
std::uint64_t v19_cutover_height(const params::EnvLookup& env) {
  for (const char* name : {"TARVEL_V19_CUTOVER_HEIGHT", "TARVEL_V19_STATE_MIGRATION_CUTOVER_HEIGHT"}) {
    const std::optional<std::string> raw = env(name);
    const std::string_view trimmed = raw ? common::trim_space(*raw) : std::string_view{};
    if (trimmed.empty()) continue;
    auto parsed = common::parse_uint(trimmed, 10, 64);
    return parsed ? *parsed : 0;
  }
  return 0;
}

common::Result<StatusMap> ring_wallet_status(const std::filesystem::path& wallet_dir, const WalletOptions& options,
                                             const params::EnvLookup& env) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return std::unexpected(opened.error());
  SQLiteStore& store = *opened->store;

  // The outputs and the journal decide "pending_outgoing" and "frozen_outputs", which gate every
  // send: a report that cannot read them fails rather than show a zero that would clear a send.
  auto unspent = store.list_unspent_summaries(kMurokV3SpendMaterial);
  if (!unspent) return std::unexpected(unspent.error());
  // A transfer built to be sent by hand leaves the list once it is kStalledSendAge old.
  const common::Clock& clock = options.clock != nullptr ? *options.clock : common::real_clock();
  auto recent = store.list_sent_transactions(
      kStatusRecentSent, StaleSentFilter{.state = std::string(kSentStateBuiltUnsent),
                                         .created_until = clock.now().unix_seconds() - kStalledSendAge.count()});
  if (!recent) return std::unexpected(recent.error());
  // Spent outputs a rescan deleted come back unspent until it finishes: the report says so.
  auto rescan = store.get_rescan_mark();
  if (!rescan) return std::unexpected(rescan.error());
  // The checkpoint and the memos only inform, so a failed read shows defaults and does not cost
  // the user the whole report.
  const SyncCheckpoint checkpoint = value_or_zero(store.get_checkpoint());
  const std::vector<OwnedOutput> newest = value_or_zero(store.list_recent_outputs(kStatusRecentOutputsScanned));

  AmountSum spendable, decrypted;
  std::int64_t spendable_count = 0, decrypted_count = 0, frozen = 0;
  // Each unspent output lands in one of three groups. With 10000 frozen, 700 incomplete and 300
  // complete, the frozen count is 1, the decrypted balance is 1000 over 2 outputs and the
  // spendable balance is 300 over 1.
  for (const OutputSummary& output : *unspent) {
    // Tested first, so a frozen output enters neither balance, whether or not it is complete.
    if (output.is_frozen) {
      ++frozen;
      continue;
    }
    decrypted.add(output.amount);
    ++decrypted_count;
    if (!output.complete) continue;
    spendable.add(output.amount);
    ++spendable_count;
  }
  // A sum that cannot be given fails the report, so no client sees a wrong balance.
  auto spendable_balance = spendable.total("unspent outputs");
  if (!spendable_balance) return std::unexpected(spendable_balance.error());
  auto decrypted_balance = decrypted.total("unspent outputs");
  if (!decrypted_balance) return std::unexpected(decrypted_balance.error());

  std::int64_t pending = 0;
  std::vector<StatusMap> recent_sent;
  // The pending count and the "recent_sent" list come from the same fetched entries, so a transfer
  // left out of the fetch is in neither.
  for (const SentTransaction& sent : *recent) {
    if (is_pending_state(sent.state)) ++pending;
    recent_sent.push_back(sent_entry(sent));
  }
  std::vector<StatusMap> memos;
  for (const OwnedOutput& output : newest) {
    // More outputs are fetched than memos are shown, because change and blank memos are skipped
    // below. The loop ends at the cap or when the fetched outputs run out.
    if (memos.size() == kStatusRecentMemos) break;
    if (output.is_change || common::trim_space(output.memo).empty()) continue;
    memos.push_back(memo_entry(output));
  }

  // Some figures appear under two keys: "balance" and "transferable_balance" both carry the
  // spendable sum, "total_decrypted_balance" and "local_balance_total" the decrypted one. The
  // legacy and pre-v19 archive entries are constants that no wallet content changes.
  StatusMap report{
      {"address", text(opened->config.address)},
      {"db_path", text(opened->database_path.string())},
      {"balance", {*spendable_balance}},
      {"transferable_balance", {*spendable_balance}},
      {"total_decrypted_balance", {*decrypted_balance}},
      {"local_balance_total", {*decrypted_balance}},
      {"spendable_outputs", {spendable_count}},
      {"decrypted_outputs", {decrypted_count}},
      {"legacy_or_noncanonical_balance", {std::uint64_t{0}}},
      {"legacy_or_noncanonical_outputs", {std::int64_t{0}}},
      {"v19_archive_import_enabled", {false}},
      {"pre_v19_archive_balance", {std::uint64_t{0}}},
      {"pre_v19_archive_outputs", {std::int64_t{0}}},
      {"pre_v19_direct_spend_disabled", {true}},
      {"migration_required", {false}},
      {"v19_cutover_height", {v19_cutover_height(env)}},
      {"checkpoint_gidx", {checkpoint.cumulative_output_count}},
      {"checkpoint_height", {checkpoint.height}},
      {"pending_outgoing", {pending}},
      {"frozen_outputs", {frozen}},
      {"recent_sent", {std::move(recent_sent)}},
      {"recent_received_memos", {std::move(memos)}},
      {"rescan", text(rescan_note(*rescan))},
  };
  for (const auto& [key, marker] : kMarkers) report.emplace(key, text(marker));
  return report;
}

namespace {

// The rescan: marked in the database from before its reset until `settle` has run after a sync pass
// that reached the end, so that an interrupted rescan shows in the report and the next one starts
// no higher than it did.
template <typename Settle>
SyncOutcome rescan_and_finish(OutputSource* source, const std::filesystem::path& wallet_dir,
                              const RescanRequest& request, const OutputScanFactory& make_scan, Settle settle) {
  if (source == nullptr) return {0, common::fail("nil output source")};
  {
    // The enclosing block closes this connection before the sync starts, which gets only the
    // directory.
    auto opened = open_ring_sqlite(wallet_dir, request.wallet);
    if (!opened) return {0, std::unexpected(opened.error())};
    SQLiteStore& store = *opened->store;
    // Outputs an unfinished rescan deleted below this one's height would otherwise never come back.
    auto unfinished = store.get_rescan_mark();
    if (!unfinished) return {0, std::unexpected(unfinished.error())};
    // Takes the lower of the two heights. With a mark at 500, a request for 900 starts at 500 and
    // one for 200 at 200; without a mark the request stands.
    const std::uint64_t from_height = std::min(request.from_height, unfinished->value_or(request.from_height));
    // The start is found before anything is deleted, so a source that fails leaves the wallet whole.
    auto start = find_first_gidx_for_height(source, from_height);
    if (!start) return {0, std::unexpected(start.error())};
    // From here on, each early return leaves the mark set, because only finish_rescan at the end
    // clears it.
    if (auto begun = store.begin_rescan(from_height, *start); !begun) return {0, begun};
  }
  SyncOutcome rescanned = sync_ring_wallet_from_source(
      source, wallet_dir, {.batch = request.batch, .progress = request.progress, .wallet = request.wallet}, make_scan);
  // A failed pass keeps the mark and returns the sync's own outcome, including how many outputs it
  // had found.
  if (!rescanned.status) return rescanned;
  // Must run before finish_rescan: the reset brings spent outputs back as unspent, and the mark
  // has to keep warning of that while the step works. No connection of this function is open
  // meanwhile.
  settle();
  auto opened = open_ring_sqlite(wallet_dir, request.wallet);
  // The errors from here on still carry the number of outputs found, since the sync itself has
  // succeeded.
  if (!opened) return {rescanned.discovered, std::unexpected(opened.error())};
  if (auto finished = opened->store->finish_rescan(); !finished) return {rescanned.discovered, finished};
  return rescanned;
}

}  // namespace

// Walks the outputs from gidx 0 and returns the first one at or above `height`, which relies on
// heights not falling as gidx grows. For heights 5, 5, 8, 9 at gidx 0 to 3, height 5 gives 0 and
// height 6 gives 2. Height 10 gives the total, 4, one past the last output. Height 0 is answered
// without asking the source.
common::Result<std::uint64_t> find_first_gidx_for_height(OutputSource* source, std::uint64_t height) {
  if (source == nullptr) return common::fail("nil output source");
  if (height == 0) return 0;
  auto total = source->get_out_count();
  if (!total) return std::unexpected(total.error());
  // The total is read once, so outputs that arrive during the search are not looked at.
  for (std::uint64_t offset = 0; offset < *total; offset += kGidxSearchPage) {
    auto page = source->get_outputs_range(offset, kGidxSearchPage);
    if (!page) return std::unexpected(page.error());
    for (const OutputRecord& record : page->records) {
      if (record.height >= height) return record.gidx;
    }
  }
  return *total;
}

SyncOutcome rescan_ring_wallet_from_source(OutputSource* source, const std::filesystem::path& wallet_dir,
                                           const RescanRequest& request, const OutputScanFactory& make_scan) {
  // The settling step is empty: a bare output source offers no node client to ask about the
  // journal's transfers.
  return rescan_and_finish(source, wallet_dir, request, make_scan, [] {});
}

SyncOutcome rescan_ring_wallet_from_rpc(const rpcclient::Client* client, const std::filesystem::path& wallet_dir,
                                        const RescanRequest& request) {
  // The source lives on this stack frame and the lambda captures by reference; both hold because
  // the rescan runs to its end inside this call.
  RpcOutputSource source(client);
  // The journal's confirmed transfers mark their inputs spent again before the rescan counts as done.
  return rescan_and_finish(&source, wallet_dir, request, wallet_output_scan(), [&] {
    if (client != nullptr) {
      (void)refresh_ring_wallet_tx_statuses(client, wallet_dir, kRescanRefreshLimit, request.wallet);
    }
  });
}

SyncOutcome rescan_ring_wallet_from_chain(chain::Chain* chain, const std::filesystem::path& wallet_dir,
                                          std::uint64_t from_height, const WalletOptions& options) {
  // Goes through the plain source form, so batch size and progress keep the request's defaults and
  // no journal refresh runs before the mark is cleared.
  ChainOutputSource source(chain);
  return rescan_ring_wallet_from_source(&source, wallet_dir, {.from_height = from_height, .wallet = options});
}

}  // namespace tarvel::wallet
