#pragma once
// The wallet database: the wallet's owned outputs with the secrets to spend them, the sync
// checkpoint, the journal of sent transactions and the inputs each of them consumed, in one SQLite
// file (by default `ringwallet.sqlite` beside `ringwallet.json`).
//
// The spending-material columns (shared_secret, one_time_priv, murok_spend_secret,
// murok_same_witness_seed, murok_masking_seed) are sealed with the wallet's protection
// (keys/protection.h; field name = column name) and come back opened, so callers see plain values
// and plain lengths; plain values written by older versions are still read. Empty values stay
// empty, so the keep rules of put_discovered (which test only presence) hold for sealed values.
//
// Claims: an output frozen for a build records when and by which process it was claimed
// (common/process_identity.h), so that a claim its process left behind can be told from one a
// running build holds, and under which claim id: each store makes its claims under an id of its
// own (open one store per build), and a send records that id with each input it tracks. A
// transaction's release clears only the frozen marks that still carry its own claim, so neither a
// late release nor the repeat release of an old refused send ever frees an output another build
// holds now. Marks and tracked inputs written before claims had ids carry the empty id and are
// released by each other, as they always were.
//
// The file is created with mode 0600; an error opening it names its path ("open <path>: <reason>").
//
// Threading: one store is one connection; its calls run one after another and a store is not shared
// between threads. Several stores and processes may open one file at once: WAL journalling lets
// readers proceed beside one writer, and a writer that finds the file locked waits up to 5 s.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"

namespace tarvel::wallet {

class SecretProtection;

using Hash32 = std::array<std::uint8_t, 32>;

// One row of `outputs`, fields in table-description order.
struct OwnedOutput {
  std::uint64_t gidx = 0;  // global index of the output in the chain's native output set; the key
  Hash32 txid{};
  std::uint64_t height = 0;
  std::uint32_t vout = 0;
  std::uint64_t amount = 0;
  Hash32 commitment{};
  common::Bytes tx_pub_key;
  common::Bytes one_time_pub_key;
  common::Wiped<Hash32> shared_secret;
  common::WipedBytes one_time_priv;
  common::Bytes key_image;  // empty until known; stored as NULL
  std::string memo;
  bool murok_v3 = false;
  Hash32 murok_asset_id{};
  common::Bytes murok_raw_commitment;
  common::WipedBytes murok_spend_secret;
  common::WipedBytes murok_same_witness_seed;
  common::WipedBytes murok_masking_seed;
  common::Bytes murok_encrypted_note;
  bool is_change = false;
  bool is_spent = false;
  std::uint64_t spent_at_height = 0;
  Hash32 spent_by_txid{};  // zero while no spend is known
  bool is_frozen = false;
};

// One row of `sent_transactions`.
struct SentTransaction {
  Hash32 txid{};
  std::string recipient_address;
  std::uint64_t sent_amount = 0;
  std::uint64_t fee = 0;
  std::string raw_tx_hex;
  std::string memo;
  std::string idempotency_key;
  std::string state;  // "built", "pending", "confirmed", "rejected"
  std::string last_error;
  std::string last_status;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;
  // The last time the wallet sent the transaction again after the node had lost it (0: never), and
  // how often it did, and the last time it sent it again at once (inside the interval between two
  // re-sends) because the node had held it and lost it. Kept by note_rebroadcast; a record or
  // replacement of the entry starts them at 0.
  std::int64_t rebroadcast_at = 0;
  std::int64_t rebroadcasts = 0;
  std::int64_t at_once_rebroadcast_at = 0;
  // The last time the entry, confirmed, was opened again because its block left the chain (0:
  // never, or by a version that did not record it). Kept by reopen_sent_transaction; a record or
  // replacement of the entry starts it at 0.
  std::int64_t reopened_at = 0;
};

// A journal entry whose transaction the wallet records as the spender of an output, with the
// greatest height at which such a spend is recorded.
struct SpendingSend {
  SentTransaction entry;
  std::uint64_t height = 0;
};

// Entries a journal listing leaves out: those in `state` created at `created_until` or earlier.
struct StaleSentFilter {
  std::string state;
  std::int64_t created_until = 0;  // Unix seconds
};

// A frozen, unspent output: when it was claimed (0: by a version that did not record it), by which
// process ("" likewise) and under which claim id ("" likewise), and the journal entries (txid,
// state) of the transactions that track it as their input, in txid order.
struct FrozenClaim {
  std::uint64_t gidx = 0;
  std::int64_t claimed_at = 0;
  std::string claimant;
  std::string claim_id;
  std::vector<std::pair<Hash32, std::string>> journal;
};

// Where a build's claim on one of its inputs stands once its proof is made.
struct OwnClaimCheck {
  enum class Standing {
    held,             // the build's own claim holds the output (again, when another writer had cleared it)
    held_by_another,  // another claim holds it: `holder`, and `holder_txid` when a send tracks it under that claim
    spent,
    absent,  // no row holds the output any more
  };
  Standing standing = Standing::held;
  FrozenClaim holder{};  // without its journal
  std::optional<Hash32> holder_txid{};
};

// The last scanned point; stored as 48 bytes: height LE, cumulative output count LE, block hash.
struct SyncCheckpoint {
  std::uint64_t height = 0;
  std::uint64_t cumulative_output_count = 0;  // the next global index to scan
  Hash32 block_hash{};
  bool operator==(const SyncCheckpoint&) const = default;
};

// Error of a freeze that finds its output already claimed by another build (or spent).
inline constexpr common::Sentinel kOutputNotClaimableError{"output is already frozen or spent"};

// Marks an open that another connection's write lock on the file (a sync or rescan in another
// process, say) kept out past the busy wait: the open read and wrote nothing. Its text stays
// "open <path>: database is locked".
inline constexpr common::Sentinel kDatabaseHeldError{"wallet database held by another connection"};

// The last output a sync pass scanned, kept beside the checkpoint so that the next pass can tell
// whether the chain under it was reorganised. Stored as 40 bytes: gidx LE, txid.
struct ScanAnchor {
  std::uint64_t gidx = 0;
  Hash32 txid{};
  bool operator==(const ScanAnchor&) const = default;
};

// The sizes an output's spend material must have, as plain values, for the output to be spendable.
struct SpendMaterialSizes {
  std::size_t raw_commitment = 0;
  std::size_t spend_secret = 0;
  std::size_t same_witness_seed = 0;
  std::size_t masking_seed = 0;
};

// What the status report needs of an unspent output, read without opening its sealed columns.
struct OutputSummary {
  std::uint64_t gidx = 0;
  std::uint64_t amount = 0;
  bool is_frozen = false;
  // murok_v3 set and every piece of spend material stored at its size: as a plain value, or sealed
  // at the length the seal of that many bytes has. Lengths alone cannot tell whether a sealed value
  // opens, nor a sealed value one or two bytes off its size (padded base64 has the same length);
  // the send path, which opens what it spends, finds both.
  bool complete = false;
};

// An output's key image, or what derives it when none is stored.
struct KeyImageSource {
  std::uint64_t gidx = 0;
  common::Bytes key_image;          // as stored; empty when none is
  common::WipedBytes spend_secret;  // opened only for a version-3 output without a key image
};

// A key image learned for an output stored without one.
struct OutputKeyImage {
  std::uint64_t gidx = 0;
  Hash32 key_image{};
};

// A spend the wallet recorded on one of its outputs: its height (0: unknown) and spending transaction
// (zero: unknown), with what gives the output's key image.
struct RecordedSpend {
  KeyImageSource output;
  std::uint64_t height = 0;
  Hash32 txid{};
};

// A spend of an owned output on the chain, as the chain says it or as the wallet recorded it: the
// height of its block and the spending transaction (zero when not said).
struct ChainSpend {
  std::uint64_t gidx = 0;
  std::uint64_t height = 0;
  Hash32 txid{};
};

// What the transfer builder needs of an output store.
class WalletStore {
 public:
  virtual ~WalletStore() = default;
  // The row of `gidx`, or nullopt when there is none.
  [[nodiscard]] virtual common::Result<std::optional<OwnedOutput>> get_by_gidx(std::uint64_t gidx) = 0;
  [[nodiscard]] virtual common::Result<std::vector<OwnedOutput>> list_frozen() = 0;
  [[nodiscard]] virtual common::Result<std::vector<OwnedOutput>> list_spendable() = 0;
  // Claims the output for one build: it becomes frozen only while it is unfrozen and unspent, in one
  // statement, so two builds that listed the same output cannot both take it. The loser gets
  // "<kOutputNotClaimableError>: gidx=%d"; an unknown gidx fails the same way.
  [[nodiscard]] virtual common::Status mark_frozen(std::uint64_t gidx) = 0;
};

// A store that can release a claim again; the transfer builder uses it where the store offers it.
class FrozenRelease {
 public:
  virtual ~FrozenRelease() = default;
  // Unfreezes the output while it is unspent and the claim this store made still holds it; an
  // output another build holds now, or an unknown gidx, changes nothing.
  [[nodiscard]] virtual common::Status release_own_claim(std::uint64_t gidx) = 0;
};

// Whether a transaction id is one of the wallet's own sends (the scanner's change flag).
class SentTxLookup {
 public:
  virtual ~SentTxLookup() = default;
  [[nodiscard]] virtual common::Result<bool> is_known_sent_tx(const Hash32& txid) = 0;
};

// Marks owned outputs spent by key image (the scanner's spent pass).
class SpendMarker {
 public:
  virtual ~SpendMarker() = default;
  // The row whose key image is `key_image` becomes spent at `height` by `txid`; returns rows changed.
  [[nodiscard]] virtual common::Result<std::int64_t> mark_key_image_spent(common::ByteSpan key_image,
                                                                          const Hash32& txid, std::uint64_t height) = 0;
};

class SQLiteStore final : public WalletStore, public FrozenRelease, public SentTxLookup, public SpendMarker {
 public:
  // Opens (creating) the database at `path` on one connection with journal_mode=WAL,
  // busy_timeout=5000 and synchronous=NORMAL, and migrates its schema. `protection` seals the secret
  // columns with the wallet's `address` as associated data; `random` draws the nonces (null: the
  // operating system's); `clock` gives "now" of the journal. REQUIRES: protection not null; clock
  // outlives the store. Errors name the path; one the busy wait ended is also kDatabaseHeldError.
  [[nodiscard]] static common::Result<std::unique_ptr<SQLiteStore>> open(
      const std::filesystem::path& path, std::shared_ptr<const SecretProtection> protection, std::string address,
      common::RandomSource* random = nullptr, common::Clock& clock = common::real_clock());
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Runs `body`, whose calls of this store then apply together or not at all: one transaction that
  // takes the file's write lock before its first statement, so no other process sees a state
  // between two of them; nested calls are savepoints of it. An error of `body` undoes what it wrote
  // and is returned. Keep what another process waits for short: read the chain before, not inside.
  [[nodiscard]] common::Status atomically(const std::function<common::Status()>& body);

  // ---- outputs ----
  // Upserts every output by gidx in one transaction with the keep rules: a known spend is never
  // forgotten, a spent row is never frozen, empty new secrets, key images and memos keep the stored
  // ones. A key image another row already holds is not stored (the column is unique, and a payer,
  // who knows the spend secret it sends, may send two outputs under one); the row is kept without
  // it. On an error nothing changes.
  [[nodiscard]] common::Status put_discovered(const std::vector<OwnedOutput>& outputs);
  // Listings of whole rows open the sealed columns. Errors beside the database's: "bad txid encoding
  // for gidx=%d", "bad commitment length for gidx=%d: %d", a sealed column that does not open.
  [[nodiscard]] common::Result<std::optional<OwnedOutput>> get_by_gidx(std::uint64_t gidx) override;
  // Unspent and unfrozen, gidx ascending.
  [[nodiscard]] common::Result<std::vector<OwnedOutput>> list_spendable() override;
  // Frozen and unspent, gidx ascending.
  [[nodiscard]] common::Result<std::vector<OwnedOutput>> list_frozen() override;
  // All rows, height then gidx descending; at most `limit` when limit > 0.
  [[nodiscard]] common::Result<std::vector<OwnedOutput>> list_recent_outputs(int limit);
  // Unspent outputs, gidx ascending, complete against `sizes`, judged from the stored lengths alone:
  // nothing is unsealed, so a wallet of many outputs is summed in one quick pass.
  [[nodiscard]] common::Result<std::vector<OutputSummary>> list_unspent_summaries(const SpendMaterialSizes& sizes);
  // Also records the claim's time, this process's identity and this store's claim id.
  [[nodiscard]] common::Status mark_frozen(std::uint64_t gidx) override;
  [[nodiscard]] common::Status release_own_claim(std::uint64_t gidx) override;
  // The id under which this store claims outputs and records tracked inputs.
  const std::string& claim_id() const;
  // After a build's proof, whether this store's claim still holds the output `gidx`: an output
  // another writer unfroze meanwhile and that is still free is claimed again (atomically, so
  // another build cannot take it in between); otherwise what holds it now.
  [[nodiscard]] common::Result<OwnClaimCheck> keep_own_claim(std::uint64_t gidx);
  // Every frozen, unspent output with its claim, gidx ascending.
  [[nodiscard]] common::Result<std::vector<FrozenClaim>> list_frozen_claims();
  // Unfreezes the output of `claim` only while that same claim holds it (same time, process and
  // claim id), so that a release never ends a newer claim; false when it no longer did.
  [[nodiscard]] common::Result<bool> release_claim(const FrozenClaim& claim);
  [[nodiscard]] common::Result<std::int64_t> mark_key_image_spent(common::ByteSpan key_image, const Hash32& txid,
                                                                  std::uint64_t height) override;
  // Every unspent output (frozen ones included), gidx ascending.
  [[nodiscard]] common::Result<std::vector<KeyImageSource>> list_unspent_key_images();
  // In one transaction: stores each learned key image on its row where the row has none and no other
  // row holds it (see put_discovered), then marks each spend as the journal settles a confirmed
  // send: is_spent = 1, spent_at_height = the height (0 keeps a height already known),
  // spent_by_txid = the txid ('' for zero), is_frozen = 0; a row already spent is left as it is.
  // The number of rows marked spent.
  [[nodiscard]] common::Result<std::int64_t> record_chain_spends(const std::vector<OutputKeyImage>& learned,
                                                                 const std::vector<ChainSpend>& spends);
  // Every spent output whose spend was recorded at `height` or above, or at an unknown height, gidx
  // ascending.
  [[nodiscard]] common::Result<std::vector<RecordedSpend>> list_spends_from(std::uint64_t height);
  // In one transaction: each output of `gidxs` that is spent becomes unspent, with no spend height
  // and no spending transaction; its frozen flag stays (a recorded spend cleared it). The number of
  // rows changed.
  [[nodiscard]] common::Result<std::int64_t> take_back_spends(const std::vector<std::uint64_t>& gidxs);
  // The gidxs of `gidxs` that no row holds, in their order.
  [[nodiscard]] common::Result<std::vector<std::uint64_t>> absent_gidxs(const std::vector<std::uint64_t>& gidxs);
  // Deletes the rows of `gidxs` (absent ones are ignored) in one transaction.
  [[nodiscard]] common::Status delete_outputs(const std::vector<std::uint64_t>& gidxs);
  // Deletes outputs at or above `height`, the checkpoint and the scan anchor, in one transaction;
  // the journal stays.
  [[nodiscard]] common::Status reset_from_height(std::uint64_t height);
  // A rescan's start, in one transaction: marks the rescan from `from_height`, resets from that
  // height and sets the checkpoint to {from_height, start_gidx}. The mark stays until finish_rescan.
  [[nodiscard]] common::Status begin_rescan(std::uint64_t from_height, std::uint64_t start_gidx);
  // The height of a rescan begun and not finished; nullopt when none is. Error: "bad rescan mark length: %d".
  [[nodiscard]] common::Result<std::optional<std::uint64_t>> get_rescan_mark();
  [[nodiscard]] common::Status finish_rescan();

  // ---- journal ----
  [[nodiscard]] common::Status put_sent_transaction(const SentTransaction& sent);
  [[nodiscard]] common::Status update_sent_transaction_state(const Hash32& txid, std::string_view state,
                                                             std::string_view last_status,
                                                             std::string_view last_error);
  [[nodiscard]] common::Result<bool> is_known_sent_tx(const Hash32& txid) override;
  // The entry of `txid`; nullopt when the journal has none.
  [[nodiscard]] common::Result<std::optional<SentTransaction>> find_sent_transaction(const Hash32& txid);
  // The row of the trimmed key updated last; nullopt for a blank key (no query) or no row.
  [[nodiscard]] common::Result<std::optional<SentTransaction>> find_sent_transaction_by_idempotency_key(
      std::string_view key);
  // Newest UpdatedAt first; at most `limit` when limit > 0; without the entries `hide` names.
  [[nodiscard]] common::Result<std::vector<SentTransaction>> list_sent_transactions(
      int limit, const std::optional<StaleSentFilter>& hide = std::nullopt);
  // The entries whose state is one of `states`, newest UpdatedAt first, found through an index on
  // the state: the few open entries of a long journal, read without reading the rest.
  [[nodiscard]] common::Result<std::vector<SentTransaction>> list_sent_transactions_in(
      std::span<const std::string_view> states);
  // The entries in `state` that were opened again (reopened_at set), newest UpdatedAt first, found
  // through an index of such entries alone: the sends whose block left the chain, read without the
  // rest of a long journal.
  [[nodiscard]] common::Result<std::vector<SentTransaction>> list_reopened_sent_transactions_in(std::string_view state);
  // Rewrites the entry's state and LastError (LastStatus kept), and records now as when it was
  // opened again (reopened_at) and updated.
  [[nodiscard]] common::Status reopen_sent_transaction(const Hash32& txid, std::string_view state,
                                                       std::string_view last_error);
  // Records that the transaction was sent again now: rebroadcast_at = updated_at = now, one more
  // rebroadcast, LastError = `last_error` (the node's refusal, or empty), and at_once_rebroadcast_at
  // = now when it went `at_once`.
  [[nodiscard]] common::Status note_rebroadcast(const Hash32& txid, std::string_view last_error, bool at_once = false);
  // Records `inputs` as the tracked inputs of `txid` under this store's claim id.
  [[nodiscard]] common::Status record_sent_inputs(const Hash32& txid, const std::vector<OwnedOutput>& inputs);
  // Outputs carrying only gidx, amount, key image and is_frozen = true. The marks, releases and
  // listings of tracked inputs act on the row holding the input's recorded key image, wherever it
  // stands now; on the row at the recorded gidx only when no key image names it.
  [[nodiscard]] common::Result<std::vector<OwnedOutput>> list_tracked_inputs(const Hash32& txid);
  [[nodiscard]] common::Result<std::int64_t> mark_tracked_inputs_spent(const Hash32& txid, std::uint64_t height);
  // Unfreezes each unspent output that a tracked input of `txid` names and whose frozen mark still
  // carries the claim that input was recorded under; a mark another claim made is left alone.
  [[nodiscard]] common::Result<std::int64_t> clear_tracked_inputs_frozen(const Hash32& txid);
  // Freezes the output row `gidx` again, under the claim a tracked input of `txid` naming it was
  // recorded with (this process and now as its claimant and time), unless it is frozen, spent, or
  // named by no tracked input of `txid`.
  [[nodiscard]] common::Status hold_tracked_input(const Hash32& txid, std::uint64_t gidx);
  // The gidx of the rows the tracked inputs of `txid` name, ascending; an input whose row is gone
  // has none.
  [[nodiscard]] common::Result<std::vector<std::uint64_t>> list_tracked_rows(const Hash32& txid);
  // The spends recorded on the rows the tracked inputs of `txid` name (see list_tracked_inputs),
  // whoever recorded them: each spent row's gidx, spend height (0: unknown) and spending transaction
  // (zero: unknown), gidx ascending.
  [[nodiscard]] common::Result<std::vector<ChainSpend>> list_tracked_spends(const Hash32& txid);
  // The journal entries that spent an output of `gidxs` the wallet holds spent: the one the row
  // names as its spender and each one tracking it as an input (see list_tracked_inputs), each once,
  // in txid order.
  [[nodiscard]] common::Result<std::vector<SentTransaction>> list_sends_spending(
      const std::vector<std::uint64_t>& gidxs);
  [[nodiscard]] common::Status delete_tracked_inputs(const Hash32& txid);

  // ---- spends of the journal's sends, as the chain recorded them ----
  // The entries whose transaction spent an output the wallet records spent above `height`, each once,
  // in height order, found through an index on the spend height: the sends the chain mined lately,
  // whatever their entries say, read without reading the older spends.
  [[nodiscard]] common::Result<std::vector<SpendingSend>> list_sends_spending_above(std::uint64_t height);
  // The greatest spend height up to which the caller that keeps it has settled the spends listed
  // above; 0 until it is set. Error: "bad settled spends height length: %d".
  [[nodiscard]] common::Result<std::uint64_t> settled_spends_height();
  [[nodiscard]] common::Status set_settled_spends_height(std::uint64_t height);

  // ---- checkpoint ----
  // All zero when none is stored. Error: "bad checkpoint length: %d".
  [[nodiscard]] common::Result<SyncCheckpoint> get_checkpoint();
  [[nodiscard]] common::Status set_checkpoint(const SyncCheckpoint& checkpoint);
  // The checkpoint and the scan anchor together, in one transaction.
  [[nodiscard]] common::Status set_checkpoint(const SyncCheckpoint& checkpoint, const ScanAnchor& anchor);
  // nullopt when none is stored. Error: "bad scan anchor length: %d".
  [[nodiscard]] common::Result<std::optional<ScanAnchor>> get_scan_anchor();

 private:
  struct Impl;
  explicit SQLiteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::wallet
