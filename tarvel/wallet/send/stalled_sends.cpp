/*
 * Decides when a journaled transfer the node no longer holds is sent again, and when a frozen
 * output no send needs any more is released. The sync path walks the newest journal entries, asks
 * the node about those that may be due, sends again, records the try and closes entries whose
 * refusal is conclusive. The small predicates hold the timing and refusal rules without touching
 * the store or the network. Entries must be read before a journal refresh overwrites their last
 * status, because that status shows whether the node once held the transaction.
 */
#include "tarvel/wallet/send/stalled_sends.h"

#include <algorithm>

#include "common/strings.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/send/broadcast.h"

namespace tarvel::wallet {
namespace {

// The options' clock wins when one is set, which lets callers fix the time; otherwise the real
// clock is used.
std::int64_t now_of(const WalletOptions& options) {
  return (options.clock != nullptr ? *options.clock : common::real_clock()).now().unix_seconds();
}

// Whether the node's `refusal` of the entry's re-send ends it: only the node's own answer counts (a
// lost one may have reached it), and only when, asked again, it does not hold the transaction.
bool refused_for_good(const rpcclient::Client& client, const SentTransaction& entry, const common::Error& refusal,
                      std::int64_t now) {
  const std::optional<rpcclient::RefusalStanding> standing = rpcclient::refusal_standing_of(refusal);
  if (!standing || !resend_refusal_ends(*standing, refusal_wait_start(entry), now)) return false;
  auto again = client.get_tx_status(entry.txid);
  // A failed second query counts as not refused, so the entry stays open and its inputs stay held.
  return again && !node_holds(again->location);
}

// One holding tracker is enough. With an empty journal this is false, and the claim's age and
// process then decide.
bool held_by_journal(const FrozenClaim& claim) {
  return std::any_of(claim.journal.begin(), claim.journal.end(),
                     [](const auto& tracker) { return holds_inputs(tracker.second); });
}

}  // namespace

bool may_send_again(const SentTransaction& entry) {
  return entry.state == kSentStateSending || entry.state == kSentStatePending;
}

bool resend_may_place(const rpcclient::TxStatus& status) {
  if (status.location.empty() || status.location == "not_found") return true;
  return status.location == "rejected" &&
         rpcclient::refusal_standing(status.reason) != rpcclient::RefusalStanding::final;
}

// With creation at 1000 and a reopening at 5000 the wait starts at 5000, so a refusal about the
// transaction ends it from 12200 on, not from 8200. An entry with reopened_at still 0 counts from
// its creation.
std::int64_t refusal_wait_start(const SentTransaction& entry) { return std::max(entry.created_at, entry.reopened_at); }

bool resend_refusal_ends(rpcclient::RefusalStanding standing, std::int64_t wait_start, std::int64_t now) {
  switch (standing) {
    case rpcclient::RefusalStanding::final: return true;
    // The bound is inclusive: exactly 7200 seconds after the start already ends it.
    case rpcclient::RefusalStanding::about_tx: return now - wait_start >= kRefusedSendGiveUp.count();
    case rpcclient::RefusalStanding::node_cannot_judge: break;
  }
  return false;
}

bool node_held_it(std::string_view last_location, std::string_view last_reason) {
  return last_location == "mempool_v21" ||
         (last_location == "rejected" && rpcclient::refusal_standing(last_reason) != rpcclient::RefusalStanding::final);
}

// Both halves are needed: "not_found" alone may mean that the node never had the transaction.
bool node_lost_it(std::string_view last_location, std::string_view last_reason, const rpcclient::TxStatus& now) {
  return now.location == "not_found" && node_held_it(last_location, last_reason);
}

ResendTiming resend_timing(const SentTransaction& entry, std::int64_t now, bool node_lost_it) {
  const std::int64_t interval = kRebroadcastInterval.count();
  // The count is tested first, so an entry never sent again is due whatever its stored time says.
  if (entry.rebroadcasts == 0 || now - entry.rebroadcast_at >= interval) return ResendTiming::due;
  // The early send has a clock of its own. With the last re-send at 1000 and the last early one at
  // 200, a loss seen at 1300 goes at once: 300 seconds is inside the interval, but 1100 is past
  // it. Had the last early one been at 1000, it would wait until 1600.
  if (node_lost_it && now - entry.at_once_rebroadcast_at >= interval) return ResendTiming::at_once;
  return ResendTiming::not_due;
}

ResendTiming resend_timing_by_node(const SentTransaction& entry, const rpcclient::TxStatus& status, std::int64_t now) {
  if (!may_send_again(entry) || common::trim_space(entry.raw_tx_hex).empty() || !resend_may_place(status)) {
    return ResendTiming::not_due;
  }
  return resend_timing(entry, now, node_lost_it(entry.last_status, entry.last_error, status));
}

common::Status note_murok_native_rebroadcast(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                             std::string_view refusal, bool at_once, const WalletOptions& options) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return std::unexpected(opened.error());
  return opened->store->note_rebroadcast(txid, refusal, at_once);
}

common::Result<std::vector<FrozenClaim>> list_frozen_claims(const std::filesystem::path& wallet_dir,
                                                            const WalletOptions& options) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return std::unexpected(opened.error());
  return opened->store->list_frozen_claims();
}

common::Result<std::vector<std::uint64_t>> release_abandoned_claims(const std::filesystem::path& wallet_dir,
                                                                    const WalletOptions& options,
                                                                    const std::set<std::uint64_t>& kept) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return std::unexpected(opened.error());
  SQLiteStore& store = *opened->store;
  auto claims = store.list_frozen_claims();
  if (!claims) return std::unexpected(claims.error());
  const std::int64_t now = now_of(options);
  std::vector<std::uint64_t> released;
  for (const FrozenClaim& claim : *claims) {
    // A claim has to pass all four tests to be released. The process check comes last, so it runs
    // only for claims that are old enough and held by nobody.
    if (held_by_journal(claim) || kept.contains(claim.gidx) || now - claim.claimed_at < kStalledSendAge.count() ||
        options.process_running(claim.claimant)) {
      continue;
    }
    auto done = store.release_claim(claim);
    if (!done) return std::unexpected(done.error());
    // A false answer means the claim was not released, so it is left out of the result.
    if (*done) released.push_back(claim.gidx);
  }
  return released;
}

common::Result<std::vector<Rebroadcast>> rebroadcast_lost_transfers(const rpcclient::Client* client,
                                                                    const std::filesystem::path& wallet_dir,
                                                                    int limit, const WalletOptions& options) {
  if (client == nullptr) return common::fail("nil rpc client");
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return std::unexpected(opened.error());
  SQLiteStore& store = *opened->store;
  auto entries = store.list_sent_transactions(limit);
  if (!entries) return std::unexpected(entries.error());
  // One time serves the whole pass, so all entries are judged against the same moment however long
  // the node takes to answer.
  const std::int64_t now = now_of(options);
  std::vector<Rebroadcast> sent;
  for (const SentTransaction& entry : *entries) {
    auto tried = resend_if_lost(*client, store, entry, now);
    if (!tried) continue;
    // A failed close does not stop the pass: the re-send did happen and is still reported. It has
    // to come before the move below, which empties the record.
    if (tried->ended) (void)close_refused_resend(store, *tried);
    sent.push_back(std::move(*tried));
  }
  return sent;
}

std::string resend_cause(bool at_once, const rpcclient::TxStatus& asked) {
  if (at_once) return " at once: the node held it and lost it";
  if (asked.location == "rejected") return ": the node had refused it for a passing reason: " + asked.reason;
  return ": the node had lost it";
}

std::optional<Rebroadcast> resend_if_lost(const rpcclient::Client& client, SQLiteStore& store,
                                          const SentTransaction& entry, std::int64_t now) {
  const std::string_view raw = common::trim_space(entry.raw_tx_hex);
  if (!may_send_again(entry) || raw.empty()) return std::nullopt;
  // Not due and not one the node held: nothing the node answers could send it now.
  const bool held = node_held_it(entry.last_status, entry.last_error);
  // Passing `held` as if the loss were confirmed gives the most favourable timing possible. If
  // even that is not due, the query to the node is saved.
  if (resend_timing(entry, now, held) == ResendTiming::not_due) return std::nullopt;
  auto status = client.get_tx_status(entry.txid);
  if (!status) return std::nullopt;
  // Judged again with the node's real answer: an entry let through only because it was once held
  // drops out here unless the node now says "not_found" or its regular time has come.
  const ResendTiming timing = resend_timing_by_node(entry, *status, now);
  if (timing == ResendTiming::not_due) return std::nullopt;
  auto answer = client.send_raw_murok_native_transaction(raw);
  Rebroadcast tried{.txid = entry.txid,
                    .asked = std::move(*status),
                    .sent = {},
                    .ended = false,
                    .at_once = timing == ResendTiming::at_once};
  if (!answer) {
    tried.sent = std::unexpected(answer.error().error);
    // Settled before the try is recorded, using the entry as it was read. This may query the node
    // a second time.
    tried.ended = refused_for_good(client, entry, answer.error().error, now);
  }
  // Recorded either way, so that a node that keeps refusing is asked once per interval.
  (void)store.note_rebroadcast(entry.txid, answer ? std::string_view() : answer.error().message(), tried.at_once);
  return tried;
}

common::Status close_refused_resend(SQLiteStore& store, const Rebroadcast& tried) {
  const std::string refusal = tried.sent ? std::string() : tried.sent.error().message();
  // The state is written first. If that fails, the inputs stay frozen, so an entry still open
  // never has its inputs freed for another send.
  if (auto closed = store.update_sent_transaction_state(tried.txid, kSentStateRejected, kResendRefusedStatus, refusal);
      !closed) {
    return closed;
  }
  (void)store.clear_tracked_inputs_frozen(tried.txid);
  return {};
}

}  // namespace tarvel::wallet
