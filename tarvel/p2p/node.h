#pragma once
// Node: the peer-to-peer node. One object owns the peer connections and every table about peers
// (registered peers with their write locks and policies, hard bans, own addresses, dial back-off,
// transaction rate limits), the address book and the verification budgets its peers start with.
// It is constructed, its settings adjusted, then started; stop() ends and joins every task.
//
// Locks, each guarding what is marked with it below. No operation holds two of them at once:
// peers_mu_ is released before a peer's write lock is taken, before a policy's own lock, and
// before any address-book operation; the ban, own-address, back-off and rate-limit locks are
// leaves. A chain lock, where one is involved, is taken before any of these and never held while
// a frame is written.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/random.h"
#include "tarvel/p2p/addr_man.h"
#include "tarvel/p2p/conn.h"
#include "tarvel/p2p/dial_backoff.h"
#include "tarvel/p2p/hard_bans.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/p2p/self_addresses.h"
#include "tarvel/p2p/task_group.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/store/db.h"

namespace tarvel::p2p {

class TcpListener;

// Everything the node reaches outside its peers, so tests can drive it without waiting, printing
// or depending on the machine. REQUIRES: what the pointers name outlives the node.
struct NodeEnv {
  common::Clock* clock = &common::real_clock();  // policies, bans, back-off, the address book
  common::LogSink events = common::stdout_sink();  // connection events, one line each
  InterfaceLister interfaces = list_interface_addresses;
  common::RandomSource* random = &common::os_random();
};

// Set between construction and start(); only read afterwards, except that start() completes
// min_peers, seeds and dns_seeds before it starts any task.
struct NodeSettings {
  std::string listen_addr;   // TCP listen address; empty: no listener
  std::string connect_addr;  // one peer to dial at start and to trust; empty: none
  int min_peers = 8;         // outbound target
  std::vector<std::string> seeds;      // host:port; also the trusted hosts
  std::vector<std::string> dns_seeds;  // names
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
  // Never fails. REQUIRES: `params` and `db` (when given) outlive the node.
  Node(params::ChainParams& params, store::DB* db, std::string listen_addr, std::string connect_addr, int min_peers,
       std::vector<std::string> seeds, NodeEnv env = {});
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

  // Listens on listen_addr (when set) and starts the accept task, then completes min_peers (8 when
  // 0 or less), seeds and dns_seeds (the parameters' when empty). A listen failure prints
  // "listen failed addr=<address> err=<error>" and is returned with nothing started. Called once.
  common::Status start();
  // Raises the stop signal, closes the listener and every registered connection, and joins every
  // task. Safe to call more than once, also when start() failed or never ran.
  void stop();
  // The address the listener is bound to (with the real port when listen_addr asked for port 0);
  // nullopt when not listening.
  std::optional<std::string> listen_address() const;

  // ---- peer tables (the connection handler registers and removes its peer) ----

  // A fresh policy with the node's parameters, budgets and clock.
  std::shared_ptr<PeerPolicy> new_peer_policy() const;
  // Registers a connected peer under its remote address with a new write lock, replacing any entry
  // of that address. Once stop() has begun the connection is closed instead (false).
  bool register_peer(const std::string& remote, std::shared_ptr<Conn> conn, bool inbound,
                     std::shared_ptr<PeerPolicy> policy);
  void unregister_peer(std::string_view remote);

  // Writes one frame with the chain's magic, holding the peer's write lock for the whole frame
  // when the peer is registered (without a lock otherwise). Every frame the node sends goes
  // through here. Returns the connection's write error; closes and removes nothing.
  common::Status write_peer(std::string_view remote, Conn& conn, std::string_view command, common::ByteSpan payload);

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
    std::shared_ptr<std::mutex> write_mu;  // whole frames, one writer at a time
    std::shared_ptr<PeerPolicy> policy;
  };

  void accept_loop(TcpListener& listener, std::stop_token stop);
  void handle_conn(std::shared_ptr<Conn> conn, bool inbound);

  params::ChainParams& params_;
  NodeEnv env_;
  const VerifyBudgets budgets_;
  NodeSettings settings_;
  common::Logger events_;

  HardBans bans_;
  SelfAddresses self_;
  DialBackoff backoff_;
  std::optional<AddrMan> addr_man_;

  mutable std::mutex peers_mu_;
  std::map<std::string, PeerEntry, std::less<>> peers_;  // guarded by peers_mu_
  bool stopping_ = false;                                // guarded by peers_mu_

  mutable std::mutex tx_rate_mu_;
  std::map<std::string, common::Clock::SteadyTime, std::less<>> tx_rate_until_;  // guarded by tx_rate_mu_
  std::atomic<std::uint64_t> tx_rate_drops_{0};

  mutable std::mutex life_mu_;
  std::unique_ptr<TcpListener> listener_;  // guarded by life_mu_; set by start(), released by stop()
  TaskGroup tasks_;                        // the stop signal and every task
};

}  // namespace tarvel::p2p
