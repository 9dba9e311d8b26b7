#pragma once
// Node: the peer-to-peer node. One object owns the peer connections and every table about peers
// (registered peers with their outboxes and policies, hard bans, own addresses, dial back-off,
// transaction rate limits), the address book and the verification budgets its peers start with.
// It is constructed, its settings adjusted, then started; stop() ends and joins every task.
//
// Writing: every frame to a peer is queued on that peer's outbox (peer_outbox.h) and written by the
// outbox's writer, a task of its own; nothing else writes to a connection. Queuing never waits for
// the peer: no thread that reads from a peer, and no node-wide loop, waits on a write or on a lock
// held across one, so two peers that owe each other more than their sockets hold both keep reading.
//
// Locks, each guarding the members marked GUARDED_BY it below (clang's thread-safety analysis checks
// every use, scripts/thread_safety.sh). No operation holds two of them at once:
// peers_mu_ is released before a peer's outbox is used, before a policy's own lock, and
// before any address-book operation; the ban, own-address, back-off, rate-limit and seed-skip
// locks, and each outbox's own, are leaves, as are the pool push's frames' (taken also as an outbox
// drops a pushed frame under its own) and the restored transactions' hold. The parallel download
// scheduler's own lock comes before peers_mu_: its pass asks peers for blocks, and charges them,
// while holding it. A chain lock, where one is involved, is taken before any
// of these and never held while a frame is queued.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/random.h"
#include "tarvel/p2p/addr_man.h"
#include "tarvel/p2p/conn.h"
#include "tarvel/p2p/dial_backoff.h"
#include "tarvel/p2p/future_blocks.h"
#include "tarvel/p2p/hard_bans.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/p2p/node_watchdog.h"
#include "tarvel/p2p/payload_fetch.h"
#include "tarvel/p2p/peer_outbox.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/p2p/pool_push_frames.h"
#include "tarvel/p2p/refused_branches.h"
#include "tarvel/p2p/restored_hold.h"
#include "tarvel/p2p/self_addresses.h"
#include "tarvel/p2p/syncmgr/manager.h"
#include "tarvel/p2p/task_group.h"
#include "tarvel/p2p/tcp.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/protocol/wire/tx.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {
class Chain;
struct BlockIndex;
struct PayloadChanges;
struct TooDeepSwitch;
}  // namespace tarvel::chain
namespace tarvel::mempool {
class Mempool;
class MempoolV21;
}  // namespace tarvel::mempool
namespace tarvel::murokconsensus {
class Backend;
}

namespace tarvel::p2p {

class BlockOffers;
class PeerSync;

// Everything the node reaches outside its peers, so tests can drive it without waiting, printing
// or depending on the machine. REQUIRES: what the pointers name outlives the node.
struct NodeEnv {
  common::Clock* clock = &common::real_clock();  // policies, bans, back-off, the address book
  common::LogSink events = common::stdout_sink();  // connection events, one line each
  common::LogSink log = common::stderr_sink();     // the "[IBD]", "[Sync]" ... log, time-stamped
  InterfaceLister interfaces = list_interface_addresses;
  common::RandomSource* random = &common::os_random();
  Dialer dial = dial_tcp;            // every outbound connection
  HostResolver resolve = lookup_host;  // seed names; run on a worker thread, at most 5 s waited for
};

// What the node serves its peers from and admits into. Each may be null: without a chain nothing
// chain-bound is answered, without a pool its transactions are dropped. REQUIRES: what the pointers
// name outlives the node.
struct NodeServices {
  store::DB* db = nullptr;  // the address book's store, and the chain's (transaction locations)
  chain::Chain* chain = nullptr;
  mempool::Mempool* tx_pool = nullptr;       // transparent transactions
  mempool::MempoolV21* ring_pool = nullptr;  // ring transactions
  const murokconsensus::Backend* backend = nullptr;  // prices ring transactions of older versions
};

// How long a peer may take to complete the handshake, and stay silent after it (honest peers poll
// every 15 s). The connection is closed when either runs out.
inline constexpr common::Duration kHandshakeTimeout = std::chrono::seconds(60);
inline constexpr common::Duration kIdleTimeout = std::chrono::minutes(10);
// Inbound limits, counted when a connection arrives, before anything is read from it: at most
// kMaxPeers connections in all (outbound ones included), and kMaxInboundPerHost inbound ones of one
// host. A connection beyond either is closed at once.
inline constexpr std::size_t kMaxPeers = 125;
inline constexpr std::size_t kMaxInboundPerHost = 8;
// A peer owed more than this in all (bytes queued for it and not yet written) is dropped; so is one
// owed bytes of which its connection has taken none for kIdleTimeout.
inline constexpr std::uint64_t kMostOwed = 64 * 1024 * 1024;

// Set between construction and start(); only read afterwards, except that start() completes
// min_peers, seeds and dns_seeds before it starts any task.
struct NodeSettings {
  std::string listen_addr;   // TCP listen address; empty: no listener
  // One peer to dial at start, to redial whenever its connection is gone, and to trust; empty: none.
  std::string connect_addr;
  int min_peers = 8;         // outbound target
  std::vector<std::string> seeds;      // host:port, dialled whatever their range; also the trusted hosts
  std::vector<std::string> dns_seeds;  // names
  // Seed following: headers of an outbound trusted seed that fork below the local tip rewind the
  // chain to the fork, once the local chain is within `sync_reorg_gate` of the remote tip (<= 0:
  // 0.95; above 1: 1) and, when `sync_reorg_max_lag` is not 0, at most that many blocks behind.
  bool sync_follow_seed = false;
  bool sync_prune_detached = false;  // the rewind forgets the blocks above the fork
  double sync_reorg_gate = 0.95;
  std::uint64_t sync_reorg_max_lag = 0;
  // The seeds of a verified seed manifest, consulted after the address book; none when unset.
  std::function<std::vector<std::string>()> manifest_seeds;
  // A peer's requests for blocks and transactions are answered while less than this many bytes of
  // what the node owes it are unwritten (PeerOutbox); below 1: 4 MiB.
  std::int64_t peer_answer_limit = 4 * 1024 * 1024;

  // Parallel block download: block bodies fetched from every outbound peer at once through one
  // scheduler (syncmgr::Manager) instead of each peer's own window. Runs only with the watchdog on.
  bool parallel_sync_enable = false;
  std::int64_t parallel_sync_max_in_flight = 128;  // below 1: 128
  common::Duration parallel_sync_timeout = std::chrono::seconds(30);  // 0 or less: 30 s

  // The stall watchdog (node_watchdog.h), run by start() as a task of its own when enabled.
  // Unusable values are replaced when it starts, as `repaired` says.
  bool watchdog_enable = false;
  common::Duration watchdog_check_every = WatchdogSettings{}.check_every;
  std::int64_t watchdog_ibd_lag = WatchdogSettings{}.ibd_lag;
  common::Duration watchdog_level1_after = WatchdogSettings{}.level1_after;
  common::Duration watchdog_level2_after = WatchdogSettings{}.level2_after;
  common::Duration watchdog_level3_after = WatchdogSettings{}.level3_after;
  double watchdog_drop_frac = WatchdogSettings{}.drop_frac;
  std::int64_t watchdog_rollback_n = WatchdogSettings{}.rollback_n;
  common::Duration watchdog_rollback_min = WatchdogSettings{}.rollback_min;
};

// One connected peer as the node reports it.
struct PeerSnapshot {
  std::string addr{};
  bool inbound = false;
  std::int64_t ban_score = 0;  // 0 without a policy
  std::string last_cmd{};
  std::string last_ban_trigger{};
  bool tx_rate_limited = false;
  bool operator==(const PeerSnapshot&) const = default;
};
// {"addr","inbound","ban_score","last_cmd","last_ban_trigger","tx_rate_limited"}, none omitted.
void write_json(common::JsonWriter& writer, const PeerSnapshot& snapshot);

// One peer's verification budget as stored (no refill applied).
struct PeerBudget {
  std::string peer;
  std::uint64_t tokens = 0;
  std::string last_cmd;
  std::string last_ban_trigger;
  bool operator==(const PeerBudget&) const = default;
};
// A map's form: keys in ascending order ("last_ban_trigger", "last_cmd", "peer", "tokens").
void write_json(common::JsonWriter& writer, const PeerBudget& budget);

// Address gossip counters.
struct AddrStats {
  std::uint64_t received = 0;        // entries of received "addr" messages
  std::uint64_t stored = 0;          // of those, offered to the address book
  std::uint64_t dropped = 0;         // of those, not dialable (or no book)
  std::uint64_t getaddr_served = 0;  // "getaddr" answered
  std::uint64_t sent = 0;            // entries sent in those answers
  std::uint64_t getaddr_sent = 0;    // "getaddr" asked by the peer maintenance
  bool operator==(const AddrStats&) const = default;
};

// How far the chain is behind what peers have shown.
struct SyncStatus {
  std::int64_t local_height = 0;  // -1 without a head (or its index entry)
  std::int64_t remote_tip = 0;
  double progress = 0;            // in [0, 1]
  std::string state = "unknown";  // "starting", "syncing", "synced", "unknown" (no chain)
  double blocks_per_sec = 0;
  std::optional<common::Time> last_block_at;
  std::optional<common::Time> last_headers_at;
  bool operator==(const SyncStatus&) const = default;
};
// The 20-cell bar of the "[Sync]" line: round(progress x 20) "#" (none when progress <= 0), then "-".
std::string sync_bar(double progress);

// The result of pushing one ring transaction of the pool to every peer again. Without `found` only
// "txid", "location" ("not_found") and "marker" are written.
struct RebroadcastResult {
  hash::Hash txid{};
  bool found = false;
  std::uint64_t raw_tx_bytes = 0;
  std::uint64_t peers_attempted = 0;
  std::vector<std::string> peers_sent{};            // ascending
  std::map<std::string, std::string> failed{};      // address -> error text
};
void write_json(common::JsonWriter& writer, const RebroadcastResult& result);
struct RebroadcastPoolResult {
  std::vector<RebroadcastResult> results;  // ascending txid
};
void write_json(common::JsonWriter& writer, const RebroadcastPoolResult& result);

struct TxRateLimitStats {
  std::uint64_t drops = 0;
  std::size_t limited_peers = 0;
  bool operator==(const TxRateLimitStats&) const = default;
};

class Node {
 public:
  // Derives the verification budgets from `params` (writing a derived refill back into it, see
  // derive_verify_budgets), takes `seeds` or, when empty, the parameters' seeds, and the
  // parameters' DNS seeds; a negative `min_peers` becomes 8 (0 stays until start). Collects the
  // node's own hosts; with a store, opens the address book over it and purges own addresses.
  // Never fails. REQUIRES: `params` outlives the node.
  Node(params::ChainParams& params, NodeServices services, std::string listen_addr, std::string connect_addr,
       int min_peers, std::vector<std::string> seeds, NodeEnv env = {});
  // Stops the node.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // REQUIRES: changed only before start().
  NodeSettings& settings() { return settings_; }
  const NodeSettings& settings() const { return settings_; }
  const params::ChainParams& params() const { return params_; }
  const VerifyBudgets& verify_budgets() const { return budgets_; }
  // The address book; null without a store.
  AddrMan* addr_man() { return addr_man_ ? &*addr_man_ : nullptr; }
  // The parallel download scheduler: null until start() has created it, which it does only with
  // both parallel download and the watchdog enabled. Lives as long as the node. Any thread.
  syncmgr::Manager* parallel_sync_manager() const;

  // Listens on listen_addr (when set) and starts the accept task, dials connect_addr (when set; a
  // failure is printed, not returned), completes min_peers (8 when 0 or less), seeds and dns_seeds
  // (the parameters' when empty), and starts the maintenance and self-heal tasks and, when
  // watchdog_enable is set, the stall watchdog's; with both the watchdog and parallel download
  // enabled it also creates the download scheduler and starts its task. A listen failure prints
  // "listen failed addr=<address> err=<error>" and is returned with nothing started. Called once.
  common::Status start();
  // Raises the stop signal, closes the listener and every registered connection, and joins every
  // task. Safe to call more than once, also when start() failed or never ran.
  void stop();
  // The address the listener is bound to (with the real port when listen_addr asked for port 0);
  // nullopt when not listening.
  std::optional<std::string> listen_address() const;

  // ---- peer connections ----

  // Runs one peer connection from its first byte to its end on the calling thread: the inbound
  // limits (kMaxPeers, kMaxInboundPerHost; trusted hosts included), the hard bans (which trusted
  // seed hosts bypass), registration, the version handshake, the command loop and the teardown,
  // which closes the connection on every way out and removes only this connection's entries (a
  // peer that ended its stream is first written what it is owed, while it takes it). The
  // dialler and the relay side (remote "relay:<12 hex>", its own host key for limits and bans)
  // hand their connections here; the accept loop applies the limits before it starts a thread.
  void handle_conn(std::shared_ptr<Conn> conn, bool inbound);

  // ---- peer tables (the connection handler registers and removes its peer) ----

  // A fresh policy with the node's parameters, budgets and clock.
  std::shared_ptr<PeerPolicy> new_peer_policy() const;
  // Registers a connected peer under its remote address with a new outbox, whose writer it starts
  // as a task of the node, replacing any entry of that address (whose outbox ends and whose
  // connection is closed, so its reader and writer end). Returns the outbox, which answers the
  // peer's "getdata" items and locators (append_answer); once stop() has begun the connection is
  // closed instead (null). `sync` is the peer's download record, told of every block
  // request_blocks asks the peer for; `offers` the record of the blocks offered to the peer, told of
  // every block relayed to it, of every block a locator answer names, and of every compact block
  // answered. Nothing is relayed to the peer until mark_handshake_done.
  // `stop` is the connection's own, requested as it ends (default: one never requested).
  std::shared_ptr<PeerOutbox> register_peer(const std::string& remote, std::shared_ptr<Conn> conn, bool inbound,
                                            std::shared_ptr<PeerPolicy> policy,
                                            std::shared_ptr<PeerSync> sync = nullptr,
                                            std::shared_ptr<BlockOffers> offers = nullptr, std::stop_source stop = {});
  // The peer of `remote` completed the version handshake, when the entry is `owner`'s: broadcasts
  // reach it from now on.
  void mark_handshake_done(std::string_view remote, const Conn* owner);
  // Removes the entry of `remote` when it is `owner`'s (a newer connection of the same address
  // keeps its entry), and releases `owner`: it no longer counts against the inbound limits, and
  // the address it was dialled to may be dialled again.
  void unregister_peer(std::string_view remote, const Conn* owner);

  // Queues one frame with the chain's magic on the outbox of `remote`, when `conn` is its
  // registered connection, and returns at once: the frame counts as sent. Every frame the node
  // sends one peer goes through here (answers to "getdata" and to locators through the outbox's
  // requests; frames for many peers through broadcast, and pooled transactions through the pool
  // push, one copy for all). kClosedError for
  // a connection the node has no open outbox for (not registered, ended, or replaced), or one that
  // this frame leaves owed more than kMostOwed, which drops it.
  common::Status write_peer(std::string_view remote, Conn& conn, std::string_view command, common::ByteSpan payload);
  // What the node owes the peer of `remote`: bytes queued for it and not yet written; 0 when none
  // is registered.
  std::uint64_t owed_to(std::string_view remote) const;

  std::vector<std::string> peer_addrs() const;  // no fixed order
  std::size_t peer_count() const;
  // Sorted by address, bytewise.
  std::vector<PeerSnapshot> peers_snapshot() const;
  // Sorted by tokens, then by address.
  std::vector<PeerBudget> peer_verify_budgets() const;

  // ---- hard bans ----
  void record_hard_ban(std::string_view ip, std::string_view ip24, std::string_view trigger) {
    bans_.record(ip, ip24, trigger);
  }
  bool is_hard_banned(std::string_view ip, std::string_view ip24) { return bans_.is_banned(ip, ip24); }
  void note_hard_ban_reject() { bans_.note_reject(); }
  HardBanStats hard_ban_stats() { return bans_.stats(); }
  // Whether the host of `address` is, byte for byte, the host of a seed or of connect_addr (ports
  // ignored, no name resolved). REQUIRES: settings complete (after start()).
  bool is_trusted_seed_peer(std::string_view address) const;

  // ---- own addresses ----
  void rebuild_self_hosts();
  void remember_self_addr(std::string_view address) { self_.remember(address); }
  bool is_self_addr(std::string_view address) const { return self_.is_self(address); }

  // ---- dial back-off (each also tells the address book first) ----
  DialBackoff::Decision can_dial_now(std::string_view address) const { return backoff_.can_dial_now(address); }
  // The TCP dial failed: the book's failure, then the back-off.
  void record_dial_failure(std::string_view address);
  // The TCP dial succeeded: the book's attempt (not yet a success), then the back-off is cleared.
  void record_dial_success(std::string_view address);
  // A handshake completed: record_dial_success, then the book's success.
  void record_addr_success(std::string_view address);

  // ---- propagation (any thread; none holds peers_mu_ while queuing, and none waits for a peer) ----
  // "Every peer" is every peer whose handshake has completed: a connection that has not proven it
  // speaks this chain is sent nothing unasked.

  // "inv" of one transaction, or one block, to every peer but `source` (empty: every peer). A
  // block announced is offered to each peer (block_offers.h).
  void broadcast_inv_tx(std::string_view source, const hash::Hash& txid);
  void broadcast_inv_block(std::string_view source, const hash::Hash& block_hash);
  // The whole ring transaction ("txmuroknativ") to every peer but `source`.
  void broadcast_murok_native_tx(std::string_view source, const muroknative::MurokNativeTxV1& tx);
  // A block's ring payload ("blockmurokna") to every peer; nothing for an empty list.
  void broadcast_murok_native_block_sidecar(const std::vector<muroknative::MurokNativeTxV1>& txs,
                                            const hash::Hash& block_hash);
  // Asks one peer for a block again, so that its ring payload comes with it: logs the request with
  // `reason` and registers it (request_blocks), so that the answer counts as one this node asked
  // for. Paced with every other replay request: a peer asked within the last second
  // (payload_fetch.h) is not asked again (false).
  bool request_block_with_murok_native_sidecar(std::string_view remote, Conn& conn, std::string_view reason,
                                               const hash::Hash& block_hash);
  // Asks the peer of `remote` over `conn` for whole blocks with one "getdata", each registered
  // first as awaited in the peer's download record when `conn` is the registered connection of
  // `remote` (PeerSync::await_block): their answers, the block and its ring payload, are this
  // node's own request and pass the peer's limits. Every request for blocks outside the download
  // window goes through here: the parallel download, the replay of a missing ring payload, a
  // compact block given up, a future block whose time came. Returns write_peer's error.
  common::Status request_blocks(std::string_view remote, Conn& conn, std::span<const Hash> hashes);
  // Admits a local transaction to the transparent (ring) pool at the tip height and announces
  // (pushes) it to every peer. Errors: "mempool disabled" ("muroknative mempool disabled"), the
  // pool's refusal unchanged.
  common::Status submit_tx(const wire::TxV1& tx);
  common::Status submit_murok_native_tx(const muroknative::MurokNativeTxV1& tx);
  // Pushes one pooled ring transaction (every pooled one, in ascending id order) to every peer
  // again and reports per peer. Error: "muroknative mempool disabled".
  common::Result<RebroadcastResult> rebroadcast_murok_native_tx(const hash::Hash& txid);
  common::Result<RebroadcastPoolResult> rebroadcast_murok_native_mempool();
  // The ring pool follows what a chain call (a block from a peer or from this node's miner, a
  // payload, a rewind) reported it did to ring payloads (settle_pool). The parked transactions the
  // pool admits, which a switch or rewind took back from blocks that left the chain, are pushed
  // to every peer (no source skipped: the peer whose blocks made the switch may lack them too),
  // outside every lock and paced per peer as the pool offer is (push_ring_pool). (The rewind to a
  // seed's fork holds them until the node has the seed's branch: rewind_to_seed_fork.)
  void settle_ring_pool(const chain::PayloadChanges& changes);

  // ---- outbound peers (node_maintain.cpp) ----

  // What one maintenance cycle did.
  struct MaintainCycle {
    std::size_t candidates = 0;  // of the first pass
    int first_pass_successes = 0;
    int second_pass_successes = 0;
    bool operator==(const MaintainCycle&) const = default;
  };
  // One cycle of the 2-second maintenance loop, pauses included: with a connect address, only
  // that one is dialled, whenever no connection dialled to it is open (other peers do not count);
  // otherwise, while peers are missing, one "getaddr" at most every 600 s, a first pass over
  // shuffled candidates (one dial per network group of the outbound peers, at most
  // min(missing, 3) successes, 150 ms after each dial) and a second pass over candidates in order
  // when peers are still missing. A skipped dial counts as a success.
  MaintainCycle maintain_once(std::stop_token stop = {});
  // Dials one address (5 s limit) and runs its connection as an outbound peer on a task of its
  // own. Skips, without an error, the node's own addresses, those in dial back-off, those being
  // dialled and those connected (by the peer table, or by a connection dialled to this text that is
  // still open); each step prints its "dial ..." line. Returns the dial's error.
  common::Status dial_and_handle(std::string_view address);
  // Up to `n` distinct addresses that are not the node's own: the book's good, then random peers,
  // the manifest's seeds and the DNS seeds resolved, each only when dialable (globally routable);
  // the configured seeds resolved, which the operator named, of any range. A configured seed that
  // is left out prints "seed skipped addr=<address> reason=<why>", once per address and reason.
  std::vector<std::string> bootstrap_candidates(int n);
  // Seed entries ("host" or "host:port", the default port when none) resolved: every address with
  // the port; an entry whose host does not resolve is skipped with the lookup's error as the reason.
  // DNS seeds are cached for 600 s (an empty result is not) and stop growing once 64 are found.
  std::vector<std::string> expand_seeds();
  std::vector<std::string> expand_dns_seeds();
  // Closes outbound peers beyond the first of their network group, while more outbound peers than
  // min_peers (and more than 1) are connected and the peer count stays above min_peers.
  void rebalance_outbound_peers();

  // ---- sync state ----
  // How far the chain is behind its peers: `state` is the word to show ("starting", "syncing",
  // "synced"; "unknown" without a chain) and `remote_tip` the best height any peer has shown.
  // Any thread; reads the chain, then copies the node's sync fields.
  SyncStatus sync_snapshot() const;
  // Raises the highest remote tip seen.
  void note_remote_tip(std::int64_t height);
  // The highest remote tip seen (0 before any).
  std::int64_t remote_tip() const;
  // A block was stored at `height`: the smoothed rate, the last-block time and the remote tip move.
  void note_synced_block(std::int64_t height);
  void note_headers_received();

  AddrStats addr_stats() const;

  // ---- stall watchdog (node_watchdog.cpp) ----
  // One check of the stall watchdog, as its task makes one every check interval: reads the tip,
  // the peer count and the remote tip, and does what the check asks: "getheaders" with the own
  // locator to every peer (levels 1 and 3), closing the drop fraction of the outbound peers, chosen
  // at random (level 2), and rewinding the chain without forgetting the detached blocks (level 3).
  // The first check starts the watchdog's memory with the settings repaired. Any thread.
  void watchdog_check();

  // ---- transaction rate limits ----
  // Counts a refused transaction message and marks the peer rate-limited until `until`.
  void note_tx_rate_limit(std::string_view address, common::Clock::SteadyTime until);
  // Removes expired limits; the drop count and the peers still limited.
  TxRateLimitStats tx_rate_limit_stats();

 private:
  struct PeerEntry {
    std::shared_ptr<Conn> conn;
    bool inbound = false;
    std::string ip24;
    std::shared_ptr<PeerOutbox> outbox;  // every frame to the peer, and its writer
    std::shared_ptr<PeerPolicy> policy;
    std::optional<common::Clock::SteadyTime> last_getaddr_req;  // asked by the peer maintenance
    std::shared_ptr<PeerSync> sync;
    std::shared_ptr<BlockOffers> offers;
    bool handshake_done = false;  // broadcasts reach the peer
    std::stop_source stop;        // the connection's: ends the tasks that serve it alone
  };

  class Connection;  // one peer connection's state and handlers (node_conn.cpp)
  friend class Connection;
  friend class SyncPeer;  // an outbound peer as parallel download sees it (node_parallel_sync.cpp)

  // The outbox of `remote` when `conn` is its registered connection; null otherwise.
  std::shared_ptr<PeerOutbox> outbox_of(std::string_view remote, const Conn& conn) const;
  PeerOutbox::Limits outbox_limits() const;
  // The frames answering one request of a peer, appended to `out` (append_item_answer or
  // append_locator_answer).
  void append_answer(const PeerRequest& request, BlockOffers* offers, common::Bytes& out) const;
  // The frames answering one "getdata" item: a block with its ring payload, a compact block with its
  // ring payload (told to `offers`, when there is one), or a pooled transaction; nothing for one
  // this node does not hold.
  void append_item_answer(const InvVector& item, BlockOffers* offers, common::Bytes& out) const;
  // "headers" with up to 2,000 headers after the fork point (the newest locator entry on this
  // node's canonical chain), or "inv" of up to 500 blocks; a locator with no such entry starts at
  // height 0. Also when empty; nothing without a chain. The blocks named are offered (`offers`).
  void append_locator_answer(const LocatorAsk& asked, BlockOffers* offers, common::Bytes& out) const;
  // A stored block as it travels, and parsed; nullopt without a chain or such a block.
  std::optional<common::Bytes> raw_block(const Hash& hash) const;
  std::optional<wire::BlockV1> load_block(const Hash& hash) const;
  // A block's ring payload as its "blockmurokna" payload; nullopt without a stored, non-empty one.
  std::optional<common::Bytes> sidecar_of(const Hash& block) const;

  void accept_loop(TcpListener& listener, std::stop_token stop);
  // Counts `conn` among the handled connections, or closes it when it is inbound and beyond the
  // limits (the refusal's line printed) or the node is stopping: false then.
  bool admit_conn(const std::shared_ptr<Conn>& conn, bool inbound);
  // Runs an admitted connection (the rest of handle_conn), then releases it.
  void run_admitted(const std::shared_ptr<Conn>& conn, bool inbound);
  // Uncounts `conn` and forgets the dial that made it; nothing when unknown.
  void release_conn_locked(const Conn* conn) REQUIRES(peers_mu_);
  void maintain_loop(std::stop_token stop);
  void self_heal_loop(std::stop_token stop);
  void watchdog_loop(std::stop_token stop);
  WatchdogSettings watchdog_settings() const;  // repaired
  // "getheaders" with the own locator to every peer; nothing without a chain or a locator.
  void broadcast_get_headers();
  // Closes outbound_drop_count of the outbound peers, picked at random; their connection tasks
  // end them and maintenance dials replacements.
  void drop_outbound_frac(double fraction);
  int dial_second_pass(int missing, std::stop_token stop);
  void maybe_request_addrs();
  // Entries resolved as expand_seeds says; with `stop_at`, the walk ends once a resolved address
  // has brought the list to that size.
  std::vector<std::string> resolve_seed_entries(const std::vector<std::string>& entries,
                                                std::optional<std::size_t> stop_at);
  // Prints "seed skipped addr=<seed> reason=<reason>" unless it was printed before.
  void note_seed_skipped(std::string_view seed, std::string_view reason);
  // The resolver on a worker thread: its answer, or an error after 5 s of the clock.
  common::Result<std::vector<common::net::IpAddress>> bounded_lookup(std::string_view host);
  // The peers whose handshake has completed, copied under peers_mu_ for writing after its release.
  struct ReadyPeer {
    std::string remote;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<BlockOffers> offers;  // may be null
    std::shared_ptr<PeerSync> sync;       // may be null
    std::stop_source stop;                // the connection's: requested as it ends
  };
  std::vector<ReadyPeer> peer_conns() const;
  // One frame with the chain's magic, as queued: read-only, so many outboxes may hold the one copy.
  SharedBytes shared_frame(std::string_view command, common::ByteSpan payload) const;
  // write_peer of a frame already built.
  common::Status queue_frame(std::string_view remote, Conn& conn, SharedBytes frame);
  // What queuing a frame for one peer gave.
  struct Queued {
    std::string remote;
    common::Status status;
  };
  // Queues one frame, built once and shared, for every copied peer but `source` (empty: none
  // skipped); `before`, when given, is called with each peer right before its frame is queued.
  // Every frame the node sends its peers at once goes through here. (A ring pool push, paced for
  // each peer on its own, queues each transaction's one frame as that peer's turn comes:
  // push_ring_pool.)
  std::vector<Queued> broadcast(std::string_view source, std::string_view command, common::ByteSpan payload,
                                const std::function<void(const ReadyPeer&)>& before = {});
  // The tip height as the transaction handlers judge at: 0 without a chain or a tip.
  std::int64_t tip_height() const;
  // Admits a ring transaction, serialised with every other ring admission.
  common::Status admit_ring_tx(const muroknative::MurokNativeTxV1& tx);
  // What a relayed ring transaction is charged to its sender's budgets: its verification cost, or,
  // when it cannot be priced, the most any transaction could cost.
  std::uint64_t ring_relay_cost(const muroknative::MurokNativeTxV1& tx) const;

  // ---- the ring pool offered to a new peer (node_relay.cpp) ----
  // A ring transaction is pushed once, when it is admitted: one that a peer missed while it (or this
  // node) was down reaches it only this way.

  // Called with each locator a peer sends after the handshake, until it answers true. A locator
  // whose first hash names a block this node holds below its tip shows a peer still catching up,
  // which would refuse, for free, every transaction whose ring members it lacks, and lose it: false.
  // So does an empty locator, which shows nothing. Any other (the peer level with this node, ahead
  // of it, or on a branch this node does not know) answers true, and the pool's transactions, when
  // there are any, are pushed to the peer on a task of its own (push_ring_pool) that
  // `connection_stop` or the node's stop ends: never on the connection's reader, so two peers
  // pushing their pools to each other both keep reading.
  bool offer_ring_pool(const std::string& remote, const std::shared_ptr<Conn>& conn, std::span<const Hash> locator,
                       std::stop_source connection_stop);
  // Queues the pooled ring transactions that `ids` names for the peer in that order, as the
  // re-broadcast queues one, each looked up when its turn comes (one mined or evicted meanwhile is
  // skipped), each ring_push_interval after the one before and once less than the answer limit of
  // what the peer is owed is unwritten: a peer that reads slowly gets them as slowly, not all at
  // once. Every push queues the one frame of a transaction (pooled_frame). Ends when the peer's
  // outbox ends or `stop` is requested (nullopt then); else returns how many it queued.
  std::optional<std::size_t> push_ring_pool(const std::string& remote, Conn& conn, const std::vector<Hash>& ids,
                                            std::stop_token stop);
  // The frame of pooled transaction `id` and the push's pause after it (ring_push_interval at the
  // verification cost the pool recorded when it admitted it), shared with every queue that holds
  // it (pool_push_frames.h); nullopt once it has left the pool.
  std::optional<PoolPushFrames::Frame> pooled_frame(const Hash& id);
  // push_ring_pool on a task of its own, which `connection_stop` or the node's stop ends; once every
  // id had its turn, "[MurokNative][<tag>] <what> peer=P sent=N gone=G" is logged. REQUIRES: `tag`
  // and `what` view static text.
  void spawn_ring_push(const std::string& remote, std::shared_ptr<Conn> conn, std::vector<Hash> ids,
                       std::stop_source connection_stop, std::string_view tag, std::string_view what);

  // ---- what a switch of branch or a rewind put back (node_relay.cpp) ----

  // The ring pool follows `changes` (chain::Chain::settle_ring_pool) under the serialisation of
  // ring admissions; nothing to do takes no lock. The parked transactions it admitted, in order.
  std::vector<Hash> settle_pool(const chain::PayloadChanges& changes);
  // Pushes `ids` to every peer, each on a task of its own (spawn_ring_push).
  void push_restored(const std::vector<Hash>& ids);
  // `ids`, put back by the rewind to the fork of the seed `seed` over `conn`, are held from every
  // peer (restored_hold.h): "[MurokNative][Reorg] restored ring transactions held until the branch
  // is here peer=S txs=N", and a timer task of kRestoredHoldFor started. Let go at once when that
  // connection is no longer the seed's, or has ended.
  void hold_restored(const std::string& seed, Conn& conn, std::vector<Hash> ids);
  // The download over `conn` has ended (its last block stored, or an empty page): a hold for it
  // goes once every ring payload is applied.
  void download_ended(const Conn& conn);
  // Lets go of the holds whose download has ended, when every ring payload is applied.
  void push_downloaded_restored();
  // "[MurokNative][Reorg] restored ring transactions released peer=S txs=N reason=R" (R:
  // branch_here, seed_gone, time_up), then push_restored.
  void release_restored(RestoredHold::Released released, std::string_view reason);

  // A relayed transparent transaction's witness extensions against the activation heights:
  // "pqc witness not active", "ring witness not active", or the record scan's error.
  common::Status cheap_check_tx(const wire::TxV1& tx, std::int64_t height) const;
  struct VerifyCost {
    std::uint32_t total = 0;
    std::uint32_t ring = 0;  // 0: the ring budget is not touched
  };
  // What the transaction draws from a peer's budgets; one whose extensions do not scan, or carry a
  // refused record, takes both full capacities.
  VerifyCost estimate_verify_costs(const wire::TxV1& tx, std::int64_t height) const;

  // "getheaders" with the own locator, the height of its first block recorded in `sync` (when the
  // peer has a record) for the answer: one without a header shows the peer has nothing past it.
  // False without a chain or a locator, when nothing is sent; write_peer's error as it came.
  common::Result<bool> ask_for_headers(std::string_view remote, Conn& conn, PeerSync* sync);
  // The "getheaders" payload with the own locator, and the height of the locator's first block (a
  // genesis not yet stored counts as 0); nullopt without a chain or a locator.
  struct HeadersAsk {
    common::Bytes payload;
    std::int64_t height = 0;
  };
  std::optional<HeadersAsk> own_headers_ask() const;
  // The download of one peer (peer_sync.h): a throttled "getblocks" with the own locator, and the
  // window's next "getdata".
  void ibd_send_getblocks(const std::string& remote, Conn& conn, PeerSync& sync);
  void ibd_flush_window(const std::string& remote, Conn& conn, PeerSync& sync);
  // After a received block: once the window has drained, the next page, or the end of the
  // download when a short page brought the chain up to the remote tip (download_ended).
  void ibd_maybe_page(const std::string& remote, Conn& conn, PeerSync& sync);

  // ---- parallel download (node_parallel_sync.cpp) ----

  // Once a second until `stop`: one pass of the scheduler over the connected outbound peers.
  void start_parallel_sync();
  void parallel_sync_loop(syncmgr::Manager& manager, std::stop_token stop);
  // A block request left unanswered: 2 points with "sync_timeout" as the cause; an outbound peer
  // that reaches the ban threshold is disconnected (its teardown records the ban).
  void penalize_slow_peer(std::string_view remote);
  // request_blocks to a registered peer; no error when the peer has gone (the requests then time
  // out).
  common::Status send_block_requests(std::string_view remote, std::span<const Hash> hashes);
  // Hands block hashes that `remote` announced to the scheduler, naming an outbound peer as their
  // announcer (inbound peers are never asked for blocks); false without a scheduler.
  bool queue_parallel(std::span<const Hash> hashes, std::string_view remote, bool outbound);

  // ---- received blocks (node_blocks.cpp) ----

  // Now plus the allowed drift as an unsigned 32-bit header time (the sum wrapping).
  std::uint32_t latest_acceptable_time() const;
  // Whether a header time lies beyond latest_acceptable_time() (a drift of 0: never).
  bool too_far_in_future(std::uint32_t time) const;
  std::optional<chain::BlockIndex> block_record(const Hash& hash) const;

  // Hands one received block to the chain. Stored: logged "Synced new block", counted, its missing
  // ring payload tracked (payload_awaited: the sender's next frame may still bring it), the ring
  // pool tidied after the payloads it applied, and, when it is new and reaches the best remote tip
  // seen (the node has caught up), announced to every other peer (with its payload, or once the
  // sender's next frame has not brought it).
  // Dated beyond the allowed drift: not stored, remembered (with its proof of work shown) to be
  // asked for again once its time comes, free. Refused: what block_refusal_points gives for the
  // refusal's outcome; this node's own failure is logged, and so is a stored block whose branch
  // the chain would not switch to as too deep (say_refused_branch). Either way the block leaves the
  // peer's download window; the caller charges the points, then refills the window and pages.
  struct BlockTaken {
    std::int64_t points = 0;
    bool payload_awaited = false;
  };
  BlockTaken accept_block(const wire::BlockV1& block, const std::string& remote, Conn& conn, PeerSync& sync);
  // The block `block` of `remote` was stored, but the chain refused to switch to its branch as too
  // deep: "[Reorg] heavier branch refused: too deep ..." when a line is due for its fork
  // (refused_branches.h).
  void say_refused_branch(const Hash& block, const chain::TooDeepSwitch& refused, const std::string& remote);
  // A page of headers from `remote` ended on `last`. When no refused branch was said lately and the
  // node stores `last` heavier than its tip but would not switch to it as too deep (the chain's
  // depth_refusal_of_switch_to), the refusal is said as say_refused_branch says it, nothing
  // fetched: a node that stored the branch before a restart fetches none of it again, and so no
  // refused block would ever say it.
  void say_stored_refused_branch(const Hash& last, const std::string& remote);
  // Asks `remote` for the held-back future blocks whose time has come (future_blocks.h).
  void ask_for_due_future_blocks(const std::string& remote, Conn& conn);
  // Stores a received ring payload (never over an applied one, nor one that does not match the
  // commitment of its known block) and applies the stored payloads in chain order; an application
  // failure asks the peer for the block and payload again. A payload this node had been asking for
  // is announced (its block's "inv") to the other peers, which may be waiting for it too.
  void accept_block_sidecar(const RingSidecar& sidecar, const std::string& remote, Conn& conn);

  // ---- missing ring payloads (node_payloads.cpp) ----

  // The commitment of the canonical block `hash` when the node lacks its payload (not applied, and
  // none stored that matches); nullopt otherwise, or for a block that is not canonical.
  std::optional<std::string> missing_payload_commitment(const Hash& hash) const;
  // A block stored from `remote` without its payload: tracked, its first request after the next
  // frame of `remote` (payload_follow_ups_done), and with `hold_announcement` its announcement to
  // the other peers too. False when its payload is not missing.
  bool track_missing_payload(const Hash& hash, const std::string& remote, bool hold_announcement);
  // The frames of `remote` after these blocks have been handled (or its connection has ended):
  // those still missing are asked for now, and their held announcements go out.
  void payload_follow_ups_done(const std::vector<Hash>& blocks, const std::string& remote);
  // `remote` announced a block this node stores: when its payload is missing, `remote` is asked.
  void payload_cue(const Hash& hash, const std::string& remote);
  // While the native state waits for a payload this node tracks nowhere (after a restart, or a
  // switch of branch), the first block it waits for is tracked, its rounds due now, and logged.
  void track_native_gap();
  // A peer that completed the handshake may hold the payload the native state waits for: it is
  // asked (as a cue would ask it).
  void ask_new_peer_for_native_gap(const std::string& remote);
  // Applies the stored payloads that may now be applied, in chain order, and settles the ring pool
  // after them. A payload that fails is logged (with the block's commitment when `with_expected`)
  // and asked for again from `remote` with `reason`.
  void apply_payloads_in_order(const std::string& remote, Conn& conn, std::string_view reason, bool with_expected);
  // request_block_with_murok_native_sidecar's request itself, unpaced.
  void send_replay_request(std::string_view remote, Conn& conn, std::string_view reason, const hash::Hash& block_hash);
  // Sends the requests of the rounds due now, first dropping the blocks no longer missing.
  void ask_due_payloads();
  void send_payload_asks(const std::vector<PayloadFetch::Ask>& asks);
  // The log's two lines about a wait: "[MurokNative][PayloadSync] native state catching up
  // native_height=N missing_height=H block=X" as the first request for the block the native state
  // waits for goes out, and "... native state caught up native_height=N" once it waits no more.
  void note_native_wait(const Hash& block);
  void note_native_caught_up();
  // Runs while blocks are tracked: a look at the due rounds every kPayloadAskPeerEvery of the clock.
  void ensure_payload_task();
  void payload_loop(std::stop_token stop);

  // A "headers" announcement: the remote tip estimate, a stored branch refused as too deep said
  // again (say_stored_refused_branch), the seed-following rewind, and the unknown blocks queued,
  // as compact blocks within 16 of the announced tip and whole below. False when the message is to
  // be ignored whole (no chain, or the seed is too far ahead for following).
  bool handle_headers(const std::vector<Header80>& headers, const std::string& remote, Conn& conn, PeerSync& sync,
                      bool outbound, bool trusted);
  // Whether `headers` link up one after another from `fork`, each meets its own target, and
  // together carry more work than the local chain from `fork` to `tip`.
  bool heavier_valid_branch(std::span<const Header80> headers, const chain::BlockIndex& fork,
                            const chain::BlockIndex& tip) const;
  // The seed-following rewind from `tip` to `fork`, said as what happened: rewound (then the
  // download from `remote` starts again, and what the rewind put back in the pool is held until
  // that download has brought the branch: hold_restored), or refused, said once and not tried again
  // for the same peer, fork and tip.
  void rewind_to_seed_fork(const chain::BlockIndex& fork, const chain::BlockIndex& tip, const std::string& remote,
                           Conn& conn, PeerSync& sync);
  // Every 15 s: the outbound stall and cold-start resends, the held-back future blocks whose time
  // has come, then "getheaders" with the own locator; every 30 s the "[Sync]" line. Returns when
  // `stop` is requested.
  void header_poller(const std::string& remote, Conn& conn, PeerSync& sync, bool outbound, std::stop_token stop);

  params::ChainParams& params_;
  NodeServices services_;
  NodeEnv env_;
  const VerifyBudgets budgets_;
  NodeSettings settings_;
  common::Logger events_;
  common::Logger log_;

  HardBans bans_;
  SelfAddresses self_;
  DialBackoff backoff_;
  std::optional<AddrMan> addr_man_;

  mutable common::Mutex peers_mu_;
  std::map<std::string, PeerEntry, std::less<>> peers_ GUARDED_BY(peers_mu_);
  bool stopping_ GUARDED_BY(peers_mu_) = false;
  std::set<std::string, std::less<>> in_flight_dials_ GUARDED_BY(peers_mu_);  // TCP connects only
  // A connection is released when it leaves the peer table, or when its handler ends without having
  // entered it. Until then it is counted, and the address it was dialled to is not dialled again.
  // Addresses as dialled, with their connection, from the connect to the connection's release.
  std::map<std::string, const Conn*, std::less<>> dialled_open_ GUARDED_BY(peers_mu_);
  // Every connection from its admission to its release, with the host key its inbound limit counts
  // against (empty for an outbound one). Its size is the connection count.
  struct Handled {
    std::shared_ptr<Conn> conn;
    std::string host;
  };
  std::map<const Conn*, Handled> handled_ GUARDED_BY(peers_mu_);

  common::Mutex seed_skips_mu_;
  std::set<std::string, std::less<>> seed_skips_ GUARDED_BY(seed_skips_mu_);  // "<address> <reason>" printed

  common::Mutex dns_mu_;  // held for a whole resolution, so concurrent callers share its answer
  std::vector<std::string> dns_seed_cache_ GUARDED_BY(dns_mu_);
  std::optional<common::Clock::SteadyTime> dns_seed_next_query_ GUARDED_BY(dns_mu_);
  std::atomic<std::int64_t> addr_last_getaddr_unix_{0};  // 0: never
  std::atomic<std::uint64_t> getaddr_sent_{0};

  mutable common::Mutex tx_rate_mu_;
  std::map<std::string, common::Clock::SteadyTime, std::less<>> tx_rate_until_ GUARDED_BY(tx_rate_mu_);
  std::atomic<std::uint64_t> tx_rate_drops_{0};

  // Stands in for the chain's exclusive lock around ring admissions, so that two admissions that
  // spend one key image are decided one after the other.
  common::Mutex ring_admit_mu_;

  mutable common::Mutex sync_mu_;
  std::int64_t sync_remote_tip_ GUARDED_BY(sync_mu_) = 0;  // only grows
  std::optional<common::Time> sync_last_block_ GUARDED_BY(sync_mu_);
  std::optional<common::Time> sync_last_headers_ GUARDED_BY(sync_mu_);
  std::int64_t sync_block_count_ GUARDED_BY(sync_mu_) = 0;
  double sync_bps_ GUARDED_BY(sync_mu_) = 0;

  common::Mutex watchdog_mu_;                                       // a leaf: held only for a decision
  std::optional<StallWatchdog> watchdog_ GUARDED_BY(watchdog_mu_);  // made by the first check

  PayloadFetch payload_fetch_;     // its own leaf lock
  common::Mutex payload_task_mu_;  // a leaf
  bool payload_task_running_ GUARDED_BY(payload_task_mu_) = false;
  std::optional<Hash> logged_gap_ GUARDED_BY(payload_task_mu_);  // the wait last logged

  PoolPushFrames pushed_frames_;  // its own leaf lock
  RestoredHold restored_hold_;    // its own leaf lock

  std::atomic<std::uint64_t> cmpct_bytes_{0};  // pending compact blocks of every peer
  FutureBlocks future_blocks_;                 // its own leaf lock
  RefusedBranches refused_branches_;           // its own leaf lock

  // A leaf. The seed-following rewind the chain refused last, by peer: its fork and the tip it
  // left from, not tried again. Only trusted outbound peers rewind, so the table holds one entry at
  // most for each of them.
  common::Mutex seed_rewinds_mu_;
  std::map<std::string, std::pair<Hash, Hash>, std::less<>> refused_seed_rewinds_ GUARDED_BY(seed_rewinds_mu_);

  mutable common::Mutex parallel_sync_mu_;
  std::unique_ptr<syncmgr::Manager> parallel_sync_mgr_ GUARDED_BY(parallel_sync_mu_);  // set once

  std::atomic<std::uint64_t> addr_received_{0};
  std::atomic<std::uint64_t> addr_stored_{0};
  std::atomic<std::uint64_t> addr_dropped_{0};
  std::atomic<std::uint64_t> getaddr_served_{0};
  std::atomic<std::uint64_t> addr_sent_{0};

  mutable common::Mutex life_mu_;
  std::unique_ptr<TcpListener> listener_ GUARDED_BY(life_mu_);  // set by start(), released by stop()
  TaskGroup tasks_;                                             // the stop signal and every task
};

}  // namespace tarvel::p2p
