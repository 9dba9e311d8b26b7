#include "tarvel/wallet/send/journal.h"

#include <algorithm>

#include "common/strings.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/wallet/scanner/scanner.h"

namespace tarvel::wallet {
namespace {

// Runs `work` on the store of the wallet of `wallet_dir`, opened for this call alone.
template <typename Work>
auto with_wallet_store(const std::filesystem::path& wallet_dir, const WalletOptions& options, Work&& work)
    -> decltype(work(std::declval<SQLiteStore&>())) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return common::fail(opened.error());
  return work(*opened->store);
}

// The journal state the node's answer means. An answer that settles nothing keeps `current`:
// "not_found", any text this wallet does not know, and a "rejected" whose reason passes (a pool
// conflict, a node catching up, ...), after which the transaction may still be mined.
std::string_view state_for_status(const rpcclient::TxStatus& status, std::string_view current) {
  if (status.location == "mempool_v21") return kSentStatePending;
  if (status.location == "chain" || status.location == "chain_muroknative") return kSentStateConfirmed;
  if (status.location == "rejected" &&
      rpcclient::refusal_standing(status.reason) == rpcclient::RefusalStanding::final) {
    return kSentStateRejected;
  }
  return current;
}

// What the refresh judges an entry by besides the node's answer.
struct RefreshContext {
  std::int64_t now = 0;
  const common::ProcessRunning& running;
};

// A transaction whose broadcast failed and that the node still does not know an hour after it was
// made will not arrive any more: holding its inputs frozen would lock the funds for good.
bool broadcast_given_up(const SentTransaction& entry, std::string_view location, std::int64_t now) {
  return entry.state == kSentStateBroadcastFailed && location == "not_found" &&
         now - entry.created_at >= kBroadcastFailedGiveUp.count();
}

// A "built" entry the node does not know, old enough, whose inputs no running process holds: its
// send stopped between the record and the broadcast, or could not store that the broadcast failed.
// Left "built", it would count as in flight for ever and refuse every later send. When the claims
// cannot be read the entry is left alone.
bool send_stopped(SQLiteStore& store, const SentTransaction& entry, std::string_view location,
                  const RefreshContext& context) {
  if (entry.state != kSentStateBuilt || location != "not_found" ||
      context.now - entry.created_at < kStalledSendAge.count()) {
    return false;
  }
  auto claims = store.list_frozen_claims();
  if (!claims) return false;
  for (const FrozenClaim& claim : *claims) {
    const bool its_input = std::any_of(claim.journal.begin(), claim.journal.end(),
                                       [&](const auto& tracker) { return tracker.first == entry.txid; });
    if (its_input && context.running(claim.claimant)) return false;
  }
  return true;
}

// Settles a confirmed entry: its tracked inputs become spent at `spent_height` (0 keeps a height
// already known), the key images its raw transaction reveals are marked, and tracked inputs that
// remain unspent are unfrozen. Every step is best effort: the next refresh repeats them.
void reconcile_sent_transaction_spent(SQLiteStore& store, std::uint64_t spent_height, const SentTransaction& entry) {
  (void)store.mark_tracked_inputs_spent(entry.txid, spent_height);
  const std::string_view raw = common::trim_space(entry.raw_tx_hex);
  if (!raw.empty()) {
    if (auto tx = rpcclient::parse_ring_tx(raw)) scan_spent(&*tx, spent_height, &store);
  }
  (void)store.clear_tracked_inputs_frozen(entry.txid);
}

// What the refresh makes of one open entry by the node's answer.
struct EntryRefresh {
  std::string_view state;   // the entry's state after it
  std::string_view reason;  // its LastError, when written
  bool write = false;       // the state or the LastStatus changes
  bool release = false;     // a stopped send's inputs are let go with the write
};

EntryRefresh plan_refresh(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                          const RefreshContext& context) {
  EntryRefresh plan{.state = state_for_status(status, entry.state), .reason = status.reason};
  if (broadcast_given_up(entry, status.location, context.now)) {
    plan.state = kSentStateRejected;
  } else if (send_stopped(store, entry, status.location, context)) {
    plan.state = kSentStateBroadcastFailed;
    plan.reason = kStoppedSendError;
    plan.release = true;
  }
  plan.write = plan.state != entry.state || status.location != entry.last_status;
  return plan;
}

// Whether the refresh of `plan` writes anything: a changed entry, a release, or the reconcile of a
// confirmed one.
bool changes_anything(const EntryRefresh& plan) {
  return plan.write || plan.release || plan.state == kSentStateRejected || plan.state == kSentStateConfirmed;
}

// One open entry against the node's answer; the number of changes made.
int refresh_open_entry(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                       const RefreshContext& context) {
  EntryRefresh plan = plan_refresh(store, entry, status, context);
  int changes = 0;
  if (plan.write) {
    if (store.update_sent_transaction_state(entry.txid, plan.state, status.location, plan.reason)) {
      ++changes;
    } else {
      plan.release = false;  // still "built": its inputs stay with it
    }
  }
  if (plan.state == kSentStateRejected || plan.release) {
    (void)store.clear_tracked_inputs_frozen(entry.txid);
  } else if (plan.state == kSentStateConfirmed) {
    reconcile_sent_transaction_spent(store, status.height, entry);
    ++changes;
  }
  return changes;
}

bool is_final(const SentTransaction& entry) {
  return entry.state == kSentStateRejected || entry.state == kSentStateConfirmed;
}

// A final entry is not asked about: a rejected one has its inputs unfrozen again, a confirmed one is
// reconciled again (spent height kept).
int refresh_final_entry(SQLiteStore& store, const SentTransaction& entry) {
  if (entry.state == kSentStateRejected) {
    (void)store.clear_tracked_inputs_frozen(entry.txid);
    return 0;
  }
  reconcile_sent_transaction_spent(store, 0, entry);
  return 1;
}

RefreshContext context_of(const WalletOptions& options) {
  common::Clock& clock = options.clock != nullptr ? *options.clock : common::real_clock();
  return {clock.now().unix_seconds(), options.process_running};
}

}  // namespace

bool holds_inputs(std::string_view state) {
  return state != kSentStateConfirmed && state != kSentStateRejected && state != kSentStateBuiltUnsent &&
         state != kSentStateBroadcastFailed;
}

common::Status record_sent_murok_native(const std::filesystem::path& wallet_dir, const SentTransaction& sent,
                                        const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) { return store.put_sent_transaction(sent); });
}

common::Status hold_sent_inputs(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) -> common::Status {
    auto rows = store.list_tracked_rows(txid);
    if (!rows) return std::unexpected(rows.error());
    for (std::uint64_t gidx : *rows) {
      if (auto held = store.hold_tracked_input(txid, gidx); !held) return held;
    }
    return {};
  });
}

common::Result<int> reopen_sends_spending(SQLiteStore& store, const std::vector<std::uint64_t>& gidxs) {
  if (gidxs.empty()) return 0;
  auto spenders = store.list_sends_spending(gidxs);
  if (!spenders) return std::unexpected(spenders.error());
  int reopened = 0;
  for (const SentTransaction& entry : *spenders) {
    if (entry.state != kSentStateConfirmed) continue;
    auto written = store.reopen_sent_transaction(entry.txid, kSentStatePending, kSpendLeftChainError);
    if (!written) return std::unexpected(written.error());
    ++reopened;
  }
  return reopened;
}

bool reopened_pending(const SentTransaction& entry) {
  return entry.reopened_at != 0 && entry.state == kSentStatePending;
}

common::Result<std::optional<ChainSpend>> input_spent_elsewhere(SQLiteStore& store, const Hash32& txid) {
  auto spends = store.list_tracked_spends(txid);
  if (!spends) return std::unexpected(spends.error());
  const auto elsewhere = std::ranges::find_if(*spends, [&](const ChainSpend& spend) {
    return spend.height != 0 && !common::is_all_zero(spend.txid) && spend.txid != txid;
  });
  if (elsewhere == spends->end()) return std::nullopt;
  return *elsewhere;
}

common::Status hold_outputs_of_open_sends(SQLiteStore& store, const std::vector<std::uint64_t>& gidxs) {
  if (gidxs.empty()) return {};
  auto entries = store.list_sent_transactions(0);
  if (!entries) return std::unexpected(entries.error());
  for (const SentTransaction& entry : *entries) {
    if (!holds_inputs(entry.state)) continue;
    auto rows = store.list_tracked_rows(entry.txid);
    if (!rows) return std::unexpected(rows.error());
    for (std::uint64_t gidx : *rows) {
      if (std::ranges::find(gidxs, gidx) == gidxs.end()) continue;
      if (auto held = store.hold_tracked_input(entry.txid, gidx); !held) return held;
    }
  }
  return {};
}

common::Result<std::optional<SentTransaction>> find_sent_murok_native(const std::filesystem::path& wallet_dir,
                                                                      const Hash32& txid,
                                                                      const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) { return store.find_sent_transaction(txid); });
}

common::Result<std::optional<SentTransaction>> find_sent_murok_native_by_idempotency_key(
    const std::filesystem::path& wallet_dir, std::string_view key, const WalletOptions& options) {
  // A blank key names no entry, so the wallet is not even opened for it.
  if (common::trim_space(key).empty()) return std::nullopt;
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) {
    return store.find_sent_transaction_by_idempotency_key(key);
  });
}

common::Status update_sent_murok_native_state(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                              std::string_view state, std::string_view last_status,
                                              std::string_view last_error, const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) {
    return store.update_sent_transaction_state(txid, state, last_status, last_error);
  });
}

common::Result<std::vector<OwnedOutput>> list_ring_wallet_sent_inputs_for_tx(const std::filesystem::path& wallet_dir,
                                                                             const Hash32& txid,
                                                                             const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options,
                           [&](SQLiteStore& store) { return store.list_tracked_inputs(txid); });
}

common::Status clear_ring_wallet_frozen_for_tx(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                               const WalletOptions& options) {
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) -> common::Status {
    auto cleared = store.clear_tracked_inputs_frozen(txid);
    if (!cleared) return common::fail(cleared.error());
    return {};
  });
}

common::Result<int> refresh_ring_wallet_tx_statuses(const rpcclient::Client* client,
                                                    const std::filesystem::path& wallet_dir, int limit,
                                                    const WalletOptions& options, const SentFilter& leave) {
  if (client == nullptr) return common::fail("nil rpc client");
  return with_wallet_store(wallet_dir, options, [&](SQLiteStore& store) -> common::Result<int> {
    auto entries = store.list_sent_transactions(limit);
    if (!entries) return common::fail(entries.error());
    int changes = 0;
    for (const SentTransaction& entry : *entries) {
      if (!leave || !leave(entry)) changes += refresh_ring_wallet_tx_status(*client, store, entry, options);
    }
    return changes;
  });
}

int refresh_ring_wallet_tx_status(const rpcclient::Client& client, SQLiteStore& store, const SentTransaction& entry,
                                  const WalletOptions& options) {
  if (is_final(entry)) return refresh_final_entry(store, entry);
  auto status = client.get_tx_status(entry.txid);
  if (!status) return 0;
  return refresh_open_entry(store, entry, *status, context_of(options));
}

int refresh_ring_wallet_tx_status(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                                  const WalletOptions& options) {
  if (is_final(entry)) return refresh_final_entry(store, entry);
  return refresh_open_entry(store, entry, status, context_of(options));
}

bool refresh_would_change(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                          const WalletOptions& options) {
  if (is_final(entry)) return true;
  return changes_anything(plan_refresh(store, entry, status, context_of(options)));
}

bool refresh_would_close(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                         const WalletOptions& options) {
  return !is_final(entry) && plan_refresh(store, entry, status, context_of(options)).state == kSentStateRejected;
}

common::Status settle_mined_send(SQLiteStore& store, const SentTransaction& entry, std::uint64_t height) {
  if (entry.state != kSentStateConfirmed) {
    if (auto written = store.update_sent_transaction_state(entry.txid, kSentStateConfirmed, kMinedLocation, "");
        !written) {
      return written;
    }
  }
  reconcile_sent_transaction_spent(store, height, entry);
  return {};
}

}  // namespace tarvel::wallet
