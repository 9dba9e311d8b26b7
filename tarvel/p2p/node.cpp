/*
 * Accepts and dials peer connections, keeps the table of live peers by remote address and gives
 * each peer an outbox whose own task writes its frames. start() opens the listener, makes the
 * optional first dial and then spawns the background loops; stop() closes the listener and the
 * connections so that the tasks can end and be joined. register_peer() and unregister_peer() add
 * and remove table entries, and senders look up the outbox again for each frame. peers_mu_ guards
 * the peer tables, life_mu_ the listener and tx_rate_mu_ the transaction limits; outboxes and
 * connections are closed after peers_mu_ is released.
 */
#include "tarvel/p2p/node.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "common/net_addr.h"
#include "common/strings.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/peer_address.h"
#include "tarvel/p2p/tcp.h"

namespace tarvel::p2p {
namespace {

constexpr int kDefaultMinPeers = 8;
// Pause after a failed accept (descriptors exhausted, for one), doubling while failures repeat.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

// Gives nothing when the text does not split into host and port or the port does not parse.
std::optional<std::uint16_t> port_of(std::string_view address) {
  const auto split = common::net::split_host_port(address);
  return split ? common::net::parse_port(split->port) : std::nullopt;
}

}  // namespace

void write_json(common::JsonWriter& w, const PeerSnapshot& s) {
  w.begin_object()
      .field("addr", s.addr)
      .field("inbound", s.inbound)
      .field("ban_score", s.ban_score)
      .field("last_cmd", s.last_cmd)
      .field("last_ban_trigger", s.last_ban_trigger)
      .field("tx_rate_limited", s.tx_rate_limited)
      .end_object();
}

void write_json(common::JsonWriter& w, const PeerBudget& b) {
  w.begin_object()
      .field("last_ban_trigger", b.last_ban_trigger)
      .field("last_cmd", b.last_cmd)
      .field("peer", b.peer)
      .field("tokens", b.tokens)
      .end_object();
}

Node::Node(params::ChainParams& params, NodeServices services, std::string listen_addr, std::string connect_addr,
           int min_peers, std::vector<std::string> seeds, NodeEnv env)
    : params_(params),
      services_(services),
      env_(std::move(env)),
      budgets_(derive_verify_budgets(params)),
      events_(env_.events),
      log_(env_.log, common::LogPrefix::timestamp, *env_.clock),
      bans_(*env_.clock, events_),
      backoff_(*env_.clock) {
  settings_.listen_addr = std::move(listen_addr);
  settings_.connect_addr = std::move(connect_addr);
  // A negative count becomes 8 here, while zero passes through and is raised to 8 only in start(),
  // after the first dial.
  settings_.min_peers = min_peers < 0 ? kDefaultMinPeers : min_peers;
  settings_.seeds = seeds.empty() ? params_.seeds : std::move(seeds);
  settings_.dns_seeds = params_.dns_seeds;
  rebuild_self_hosts();
  self_.set_listen_port(port_of(settings_.listen_addr));
  if (services_.db != nullptr) {
    // Without a database there is no address manager, so each use of addr_man_ tests it first. The
    // own hosts and listen port are recorded above, before purge_self() drops the node's own
    // addresses.
    addr_man_.emplace(*services_.db, [this](std::string_view address) { return is_self_addr(address); }, *env_.clock,
                      *env_.random);
    addr_man_->purge_self();
  }
}

// The tasks capture this, so they must be joined before any member is destroyed.
Node::~Node() { stop(); }

common::Status Node::start() {
  if (!settings_.listen_addr.empty()) {
    auto listener = TcpListener::listen(settings_.listen_addr);
    if (!listener) {
      events_.printf("listen failed addr={} err={}", settings_.listen_addr, listener.error());
      return std::unexpected(listener.error());
    }
    // The bound port replaces the one read from the configured address; the two differ when port 0
    // let the system choose.
    self_.set_listen_port((*listener)->port());
    common::MutexLock lock(life_mu_);
    listener_ = std::move(*listener);
    // The task gets a plain pointer to the listener. It stays valid because stop() only closes the
    // listener at first and resets listener_ after the tasks are joined.
    tasks_.spawn([this, listener = listener_.get()](std::stop_token stop) { accept_loop(*listener, stop); });
  } else {
    self_.set_listen_port(std::nullopt);
  }
  if (const auto connect = common::trim_space(settings_.connect_addr); !connect.empty()) {
    events_.printf("connect dial start addr={}", connect);
    // The caller decides what a peer that is down means: the node command stops this node and
    // starts afresh every 2 s until the peer answers. The accept task keeps running until then.
    if (auto dialled = dial_and_handle(connect); !dialled) {
      events_.printf("connect dial failed addr={} err={}", connect, dialled.error().message());
      return dialled;
    }
  }
  if (settings_.min_peers <= 0) settings_.min_peers = kDefaultMinPeers;
  if (settings_.seeds.empty()) settings_.seeds = params_.seeds;
  if (settings_.dns_seeds.empty()) settings_.dns_seeds = params_.dns_seeds;
  tasks_.spawn([this](std::stop_token stop) { maintain_loop(stop); });
  tasks_.spawn([this](std::stop_token stop) { self_heal_loop(stop); });
  if (settings_.watchdog_enable) tasks_.spawn([this](std::stop_token stop) { watchdog_loop(stop); });
  // Parallel download belongs to the self-healing set: it runs only while the watchdog does.
  if (settings_.watchdog_enable && settings_.parallel_sync_enable) start_parallel_sync();
  track_native_gap();  // a payload missing since before the restart is asked for once peers come
  return {};
}

// Shuts down in a fixed order: raise the flag and copy the open connections, close the listener
// and those connections so that blocked tasks return, then join. The copy holds shared pointers,
// so a connection can still be closed after its table entry is gone.
void Node::stop() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    common::MutexLock lock(peers_mu_);
    // Set under the same lock as the copy below, so no peer slips between them: one registered
    // earlier is in the copy, and a later register_peer() sees the flag and closes its own
    // connection.
    stopping_ = true;
    for (const auto& [remote, entry] : peers_) open.push_back(entry.conn);
    for (const auto& [raw, handled] : handled_) open.push_back(handled.conn);
  }
  {
    common::MutexLock lock(life_mu_);
    if (listener_) listener_->close();
  }
  for (const auto& conn : open) conn->close();
  // Joined with no lock held, since ending tasks may need peers_mu_, as accept_loop() does when a
  // spawn fails; joining under it would deadlock.
  tasks_.stop_and_join();
  common::MutexLock lock(life_mu_);
  listener_.reset();
}

// Empty before start() has opened a listener, when no listen address is set, and after stop().
std::optional<std::string> Node::listen_address() const {
  common::MutexLock lock(life_mu_);
  if (!listener_) return std::nullopt;
  return listener_->address();
}

void Node::accept_loop(TcpListener& listener, std::stop_token stop) {
  common::Duration pause = kFirstAcceptPause;
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      // A closed listener is the normal end, brought about by stop(). Other errors are taken as
      // passing and retried after a pause.
      if (conn.error().is(kClosedError)) return;
      if (!env_.clock->sleep(pause, stop)) return;
      // Repeated failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time, since 1280
      // ms is over the limit. One accepted connection brings the pause back to 5 ms.
      pause = std::min<common::Duration>(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    std::shared_ptr<Conn> accepted = std::move(*conn);
    // Counted here, before a thread is started for it: a flood of idle connections costs one
    // descriptor each for a moment, never a thread or a peer slot beyond the limits.
    if (!admit_conn(accepted, /*inbound=*/true)) continue;
    // When the spawn fails, no task will run this connection or give back its admission, so both
    // the close and the release happen here.
    if (!tasks_.spawn([this, accepted](std::stop_token) { run_admitted(accepted, /*inbound=*/true); })) {
      accepted->close();
      common::MutexLock lock(peers_mu_);
      release_conn_locked(accepted.get());
      return;
    }
  }
}

// ---- peer tables ----

std::shared_ptr<PeerPolicy> Node::new_peer_policy() const {
  return std::make_shared<PeerPolicy>(params_, budgets_, *env_.clock);
}

// Lists the connection under its remote address and returns its outbox, or closes the connection
// and returns null when the node is stopping or no writer task can be started. A caller that gets
// null has nothing left to close.
std::shared_ptr<PeerOutbox> Node::register_peer(const std::string& remote, std::shared_ptr<Conn> conn, bool inbound,
                                                std::shared_ptr<PeerPolicy> policy, std::shared_ptr<PeerSync> sync,
                                                std::shared_ptr<BlockOffers> offers, std::stop_source stop) {
  auto outbox = std::make_shared<PeerOutbox>(
      conn, *env_.clock, outbox_limits(),
      [this, offers](const PeerRequest& request, common::Bytes& out) { append_answer(request, offers.get(), out); });
  // The writer starts before the peer is listed, so nobody can find an outbox that has no task to
  // drain it. The task shares ownership of the outbox, which therefore outlives its table entry if
  // the writer is still running.
  if (!tasks_.spawn([outbox](std::stop_token node_stop) { outbox->run(node_stop); })) {
    conn->close();
    return nullptr;
  }
  PeerEntry entry{conn,         inbound,         ip24_of(remote),   outbox, std::move(policy),
                  std::nullopt, std::move(sync), std::move(offers), false,  std::move(stop)};
  bool registered = false;
  std::optional<PeerEntry> replaced;
  {
    common::MutexLock lock(peers_mu_);
    if (!stopping_) {
      // A second connection from the same remote address takes over the key. The old entry is
      // moved out under the lock and closed below, after the lock is released.
      if (auto old = peers_.find(remote); old != peers_.end()) replaced = std::move(old->second);
      peers_.insert_or_assign(remote, std::move(entry));
      registered = true;
    }
  }
  if (replaced) {
    // Left open, the old connection's writer could wait on its peer for as long as that peer
    // sends without reading, and its reader would go on serving a peer the node no longer lists.
    replaced->outbox->close();
    replaced->conn->close();
  }
  if (registered) return outbox;
  outbox->close();
  conn->close();
  return nullptr;
}

void Node::mark_handshake_done(std::string_view remote, const Conn* owner) {
  common::MutexLock lock(peers_mu_);
  // The owner check keeps a replaced connection from marking its successor's handshake as done.
  if (const auto entry = peers_.find(remote); entry != peers_.end() && entry->second.conn.get() == owner) {
    entry->second.handshake_done = true;
  }
}

// Removes the entry only if it still belongs to this connection. When register_peer() has put a
// newer connection under the same address, the old one's late clean-up leaves that entry alone.
void Node::unregister_peer(std::string_view remote, const Conn* owner) {
  std::shared_ptr<PeerOutbox> outbox;
  {
    common::MutexLock lock(peers_mu_);
    if (const auto entry = peers_.find(remote); entry != peers_.end() && entry->second.conn.get() == owner) {
      outbox = std::move(entry->second.outbox);
      peers_.erase(entry);
    }
    // Done whether or not an entry was found, because a connection may have been replaced, or may
    // never have been listed, and still hold its admission.
    release_conn_locked(owner);
  }
  if (outbox) outbox->close();
}

// The caller holds peers_mu_. The pointer is only compared, not followed, so it serves purely as
// an identity here.
void Node::release_conn_locked(const Conn* conn) {
  handled_.erase(conn);
  std::erase_if(dialled_open_, [&](const auto& dial) { return dial.second == conn; });
}

// Returns null when the address is unknown or now belongs to another connection, so a frame meant
// for an old connection cannot reach its successor. The shared pointer lets the caller use the
// outbox after the lock is released.
std::shared_ptr<PeerOutbox> Node::outbox_of(std::string_view remote, const Conn& conn) const {
  common::MutexLock lock(peers_mu_);
  const auto entry = peers_.find(remote);
  if (entry == peers_.end() || entry->second.conn.get() != &conn) return nullptr;
  return entry->second.outbox;
}

PeerOutbox::Limits Node::outbox_limits() const {
  PeerOutbox::Limits limits;
  // A setting of zero or less leaves the outbox's own default limit in place.
  if (settings_.peer_answer_limit > 0) limits.answer_limit = std::uint64_t(settings_.peer_answer_limit);
  limits.most_owed = kMostOwed;
  limits.stall_limit = kIdleTimeout;
  return limits;
}

common::Status Node::write_peer(std::string_view remote, Conn& conn, std::string_view command,
                                common::ByteSpan payload) {
  return queue_frame(remote, conn, shared_frame(command, payload));
}

// The frame is encoded once into a buffer that nobody can change afterwards, so the same bytes can
// be queued to several peers without a copy for each.
SharedBytes Node::shared_frame(std::string_view command, common::ByteSpan payload) const {
  common::Bytes frame;
  append_frame(frame, params_.magic, command, payload);
  return std::make_shared<const common::Bytes>(std::move(frame));
}

// Hands the frame to the outbox; its writer task does the sending, so success here does not mean
// that the peer has received it.
common::Status Node::queue_frame(std::string_view remote, Conn& conn, SharedBytes frame) {
  const auto outbox = outbox_of(remote, conn);
  if (!outbox) return common::fail(kClosedError);
  return outbox->push(std::move(frame));
}

// Looks up by address alone, so it reports on whichever connection holds the address now, and
// gives 0 for an unknown one.
std::uint64_t Node::owed_to(std::string_view remote) const {
  std::shared_ptr<PeerOutbox> outbox;
  {
    common::MutexLock lock(peers_mu_);
    if (const auto entry = peers_.find(remote); entry != peers_.end()) outbox = entry->second.outbox;
  }
  return outbox ? outbox->owed() : 0;
}

std::vector<std::string> Node::peer_addrs() const {
  common::MutexLock lock(peers_mu_);
  std::vector<std::string> addrs;
  addrs.reserve(peers_.size());
  for (const auto& [remote, entry] : peers_) addrs.push_back(remote);
  return addrs;
}

std::size_t Node::peer_count() const {
  common::MutexLock lock(peers_mu_);
  return peers_.size();
}

// Copies what it needs under each lock in turn and queries the policies with neither held, so the
// two locks are never nested here. The parts may therefore come from slightly different moments.
std::vector<PeerSnapshot> Node::peers_snapshot() const {
  struct Seen {
    std::string addr;
    bool inbound;
    std::shared_ptr<PeerPolicy> policy;
  };
  std::vector<Seen> seen;
  {
    common::MutexLock lock(peers_mu_);
    for (const auto& [remote, entry] : peers_) seen.push_back({remote, entry.inbound, entry.policy});
  }
  std::map<std::string, common::Clock::SteadyTime, std::less<>> limited;
  {
    common::MutexLock lock(tx_rate_mu_);
    limited = tx_rate_until_;
  }
  const auto now = env_.clock->steady_now();
  std::vector<PeerSnapshot> snapshots;
  snapshots.reserve(seen.size());
  for (const Seen& peer : seen) {
    PeerSnapshot snapshot{peer.addr, peer.inbound};
    if (peer.policy) {
      auto policy = peer.policy->snapshot();
      snapshot.ban_score = policy.ban_score;
      snapshot.last_cmd = std::move(policy.last_cmd);
      snapshot.last_ban_trigger = std::move(policy.last_ban_trigger);
    }
    const auto until = limited.find(peer.addr);
    // An expired limit can still be in the map until tx_rate_limit_stats() clears it, so being
    // listed is not enough: the time must lie ahead.
    snapshot.tx_rate_limited = until != limited.end() && until->second > now;
    snapshots.push_back(std::move(snapshot));
  }
  std::ranges::sort(snapshots, {}, &PeerSnapshot::addr);
  return snapshots;
}

std::vector<PeerBudget> Node::peer_verify_budgets() const {
  std::vector<std::pair<std::string, std::shared_ptr<PeerPolicy>>> policies;
  {
    common::MutexLock lock(peers_mu_);
    for (const auto& [remote, entry] : peers_) {
      if (entry.policy) policies.emplace_back(remote, entry.policy);
    }
  }
  std::vector<PeerBudget> budgets;
  budgets.reserve(policies.size());
  for (const auto& [remote, policy] : policies) {
    auto snapshot = policy->snapshot();
    budgets.push_back({remote, snapshot.verify_tokens, std::move(snapshot.last_cmd),
                       std::move(snapshot.last_ban_trigger)});
  }
  // Puts the peers with the fewest tokens first and breaks ties by address: (5, "b"), (3, "c"),
  // (5, "a") come out as c, a, b.
  std::ranges::sort(budgets, [](const PeerBudget& a, const PeerBudget& b) {
    return std::tie(a.tokens, a.peer) < std::tie(b.tokens, b.peer);
  });
  return budgets;
}

// ---- trust, own addresses, dial back-off ----

bool Node::is_trusted_seed_peer(std::string_view address) const {
  const std::string host = seed_host_of(address);
  // Without this test an address with no host would match a seed whose host also came out empty,
  // and be trusted.
  if (host.empty()) return false;
  if (std::ranges::any_of(settings_.seeds, [&](const std::string& seed) { return seed_host_of(seed) == host; })) {
    return true;
  }
  return !settings_.connect_addr.empty() && seed_host_of(settings_.connect_addr) == host;
}

void Node::rebuild_self_hosts() { self_.add_hosts(collect_self_hosts(settings_.listen_addr, env_.interfaces)); }

void Node::record_dial_failure(std::string_view address) {
  if (addr_man_) addr_man_->mark_failure(address);
  backoff_.record_failure(address);
}

// A completed dial counts only as an attempt for the address manager, though it already clears the
// way in the back-off; record_addr_success() adds the success mark on top.
void Node::record_dial_success(std::string_view address) {
  if (addr_man_) addr_man_->mark_attempt(address);
  backoff_.record_success(address);
}

void Node::record_addr_success(std::string_view address) {
  record_dial_success(address);
  if (addr_man_) addr_man_->mark_success(address);
}

// ---- transaction rate limits ----

void Node::note_tx_rate_limit(std::string_view address, common::Clock::SteadyTime until) {
  tx_rate_drops_.fetch_add(1);
  common::MutexLock lock(tx_rate_mu_);
  // Holds one end time per address, and a later call overwrites it. The drop counter above goes up
  // on each call, so it can far exceed the number of addresses listed.
  tx_rate_until_.insert_or_assign(std::string(address), until);
}

TxRateLimitStats Node::tx_rate_limit_stats() {
  const std::uint64_t drops = tx_rate_drops_.load();
  const auto now = env_.clock->steady_now();
  common::MutexLock lock(tx_rate_mu_);
  // Expired entries are dropped before counting, which also keeps the map from growing for good:
  // at 12 s a limit that ended at 10 s goes, and one until 15 s stays. The drop total is not
  // reset.
  std::erase_if(tx_rate_until_, [&](const auto& entry) { return entry.second < now; });
  return {drops, tx_rate_until_.size()};
}

}  // namespace tarvel::p2p
