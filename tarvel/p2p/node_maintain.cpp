// Outbound peers: the maintenance loop that dials candidates while peers are missing, the
// candidate sources (address book, seed manifest, seeds, DNS seeds), the dial itself, and the
// self-heal loop that spreads outbound peers over network groups.

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/mutex.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_address.h"

namespace tarvel::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps the node supplied with outbound connections. A maintenance cycle gathers candidate
// addresses and dials them in two passes, the first strict about network groups and the second
// not; each connection that opens is handed to its own handle_conn task, so dialling does not wait
// for the peer's session. A slower loop closes surplus outbound peers that share a group. The peer
// table and the sets of running dials and dialled connections are used here under peers_mu_, which
// is released before a connection is dialled, written to or closed.
constexpr common::Duration kMaintainEvery = seconds(2);
constexpr common::Duration kSelfHealEvery = seconds(120);
constexpr common::Duration kDialPause = milliseconds(150);
constexpr common::Duration kFirstBackoff = seconds(1);
constexpr common::Duration kLongestBackoff = seconds(30);
constexpr milliseconds kDialTimeout = seconds(5);
// Applies to each name looked up, so a list with several unresponsive names can take several times
// this long.
constexpr common::Duration kLookupLimit = seconds(5);
constexpr common::Duration kDnsSeedCacheFor = seconds(600);
constexpr common::Duration kGetAddrEvery = seconds(600);
constexpr std::size_t kDnsSeedEnough = 64;
constexpr int kCandidatesPerCycle = 128;
constexpr int kMostSuccessesPerPass = 3;

}  // namespace

// ---- the loops ----

void Node::maintain_loop(std::stop_token stop) {
  // Grows only while peers are missing, no connect address is set and no source yields a
  // candidate. The doubling comes before the wait, so the extra waits run 2, 4, 8, 16 and 32 s and
  // then stay at 32, each on top of the regular 2 s.
  common::Duration backoff = kFirstBackoff;
  while (env_.clock->sleep(kMaintainEvery, stop)) {
    const MaintainCycle cycle = maintain_once(stop);
    if (int(peer_count()) >= settings_.min_peers || cycle.candidates > 0 || !settings_.connect_addr.empty()) {
      backoff = kFirstBackoff;
      continue;
    }
    if (backoff < kLongestBackoff) backoff *= 2;
    if (!env_.clock->sleep(backoff, stop)) return;
  }
}

// Runs one cycle and reports what it found. With a connect address set, or with enough peers, the
// result stays all zero.
Node::MaintainCycle Node::maintain_once(std::stop_token stop) {
  MaintainCycle cycle;
  const std::string connect(common::trim_space(settings_.connect_addr));
  if (!connect.empty()) {
    // The operator's one peer, whatever else is connected: other peers (inbound ones, say) do not
    // stand in for it.
    bool open = false;
    {
      common::MutexLock lock(peers_mu_);
      open = dialled_open_.contains(connect);
    }
    if (!open) (void)dial_and_handle(connect);
    return cycle;
  }
  const int missing = settings_.min_peers - int(peer_count());
  if (missing > 0 && peer_count() > 0) maybe_request_addrs();
  if (missing <= 0) return cycle;

  std::vector<std::string> candidates = bootstrap_candidates(kCandidatesPerCycle);
  // Source order decides which addresses make the list; the shuffle then decides which of them are
  // dialled first.
  common::shuffle(std::span(candidates), *env_.random);
  cycle.candidates = candidates.size();
  // With min_peers 8, six connected peers give a limit of 2 and one connected peer gives 3.
  const int most = std::min(missing, kMostSuccessesPerPass);
  for (const std::string& candidate : candidates) {
    if (int(peer_count()) >= settings_.min_peers || cycle.first_pass_successes >= most) break;
    const std::string group = net_group_key(candidate);
    bool group_taken = false;
    if (!group.empty()) {
      common::MutexLock lock(peers_mu_);
      // Only outbound peers occupy a group. An inbound peer from the same network does not keep a
      // candidate out.
      group_taken = std::ranges::any_of(
          peers_, [&](const auto& peer) { return !peer.second.inbound && net_group_key(peer.first) == group; });
    }
    if (group_taken) continue;
    // True also when dial_and_handle skipped the address, since it returns an error only for a
    // failed connect. A candidate in back-off therefore uses up one of the allowed successes.
    const bool dialled = dial_and_handle(candidate).has_value();
    // The pause follows failed dials too. A stop during it ends the cycle before the second pass.
    if (!env_.clock->sleep(kDialPause, stop)) return cycle;
    if (dialled) ++cycle.first_pass_successes;
  }
  if (const int still = settings_.min_peers - int(peer_count()); still > 0) {
    cycle.second_pass_successes = dial_second_pass(still, stop);
  }
  return cycle;
}

// The group rule of the first pass keeps a node from filling up with one network's peers, but
// where candidates are scarce any peer beats none.
int Node::dial_second_pass(int missing, std::stop_token stop) {
  if (missing <= 0) return 0;
  int successes = 0;
  // The list is built afresh and left in source order, four addresses for each missing peer: 2
  // missing peers ask for 8. Addresses the first pass connected may come up again, and
  // dial_and_handle skips them while they are open.
  for (const std::string& candidate : bootstrap_candidates(4 * missing)) {
    if (successes >= missing || int(peer_count()) >= settings_.min_peers) break;
    if (!dial_and_handle(candidate)) continue;
    if (!env_.clock->sleep(kDialPause, stop)) break;
    ++successes;
  }
  return successes;
}

void Node::self_heal_loop(std::stop_token stop) {
  while (env_.clock->sleep(kSelfHealEvery, stop)) rebalance_outbound_peers();
}

// Closes the later outbound peers of each network group, keeping the first one met in peers_. With
// ten outbound peers, three of them in one group, and min_peers 8, two are closed.
void Node::rebalance_outbound_peers() {
  struct Outbound {
    std::string remote;
    std::string group;
    // Shared ownership keeps the connection valid after the lock is released, even if the peer
    // leaves the table meanwhile.
    std::shared_ptr<Conn> conn;
  };
  std::vector<Outbound> outbound;
  {
    common::MutexLock lock(peers_mu_);
    for (const auto& [remote, entry] : peers_) {
      if (!entry.inbound) outbound.push_back({remote, net_group_key(remote), entry.conn});
    }
  }
  if (int(outbound.size()) <= settings_.min_peers || outbound.size() <= 1) return;
  std::set<std::string, std::less<>> seen;
  for (const Outbound& peer : outbound) {
    // Peers without a group key are never treated as duplicates.
    if (peer.group.empty() || seen.insert(peer.group).second) continue;
    if (int(peer_count()) <= settings_.min_peers) return;
    events_.printf("peer self-heal drop remote={} reason=group-dup", peer.remote);
    peer.conn->close();
  }
}

// Sends one getaddr to a random peer, subject to two 600 s limits: one for the whole node by wall
// clock, one for each peer by steady clock. If the chosen peer was asked too recently, no other is
// tried in this call.
void Node::maybe_request_addrs() {
  if (!addr_man_) return;
  const common::Time now = env_.clock->now();
  const std::int64_t last = addr_last_getaddr_unix_.load();
  // Zero means no request has been sent yet. Exactly 600 s after the last one, a new request is
  // allowed.
  if (last != 0 && now.unix_seconds() - last < std::chrono::duration_cast<seconds>(kGetAddrEvery).count()) return;
  const auto steady = env_.clock->steady_now();
  std::string remote;
  std::shared_ptr<Conn> conn;
  {
    common::MutexLock lock(peers_mu_);
    if (peers_.empty()) return;
    auto pick = peers_.begin();
    std::advance(pick, std::ptrdiff_t(common::random_below(*env_.random, peers_.size())));
    if (pick->second.last_getaddr_req && steady - *pick->second.last_getaddr_req < kGetAddrEvery) return;
    remote = pick->first;
    conn = pick->second.conn;
  }
  // A failed write returns before either time is recorded, so the next cycle may ask again.
  if (!conn || !write_peer(remote, *conn, cmd::kGetAddr, {})) return;
  {
    common::MutexLock lock(peers_mu_);
    // The peer is looked up again because it may have gone while the lock was released for the
    // write.
    if (const auto entry = peers_.find(remote); entry != peers_.end()) entry->second.last_getaddr_req = steady;
  }
  addr_last_getaddr_unix_ = now.unix_seconds();
  getaddr_sent_ += 1;
}

// ---- dialling ----

common::Status Node::dial_and_handle(std::string_view address_text) {
  // Skipped addresses return success; only a failed connect returns an error. Callers cannot tell
  // a skip from a new connection by the result.
  const std::string address(common::trim_space(address_text));
  if (address.empty()) return {};
  if (is_self_addr(address)) {
    events_.printf("dial skipped self addr={}", address);
    return {};
  }
  if (const auto decision = can_dial_now(address); !decision.allowed) {
    // The back-off deadline is on the steady clock, so the remaining time is added to wall time to
    // log a readable moment.
    const common::Time retry = env_.clock->now() + (*decision.retry_at - env_.clock->steady_now());
    events_.printf("dial skipped backoff addr={} until={}", address, common::format_rfc3339(retry.local()));
    return {};
  }
  {
    // The checks and the insertion share one lock, so two callers cannot both start dialling the
    // same address. From here on, each way out has to remove the in-flight mark, or the address
    // would never be dialled again.
    common::MutexLock lock(peers_mu_);
    if (in_flight_dials_.contains(address)) {
      events_.printf("dial skipped inflight addr={}", address);
      return {};
    }
    if (peers_.contains(address) || dialled_open_.contains(address)) {
      events_.printf("dial skipped already-connected addr={}", address);
      return {};
    }
    in_flight_dials_.insert(address);
  }
  events_.printf("dial tcp start addr={}", address);
  auto conn = env_.dial(address, kDialTimeout);
  if (!conn) {
    // Recorded before the in-flight mark is removed, so the address is not left with neither a
    // mark nor a back-off.
    record_dial_failure(address);
    events_.printf("dial tcp failed addr={} err={}", address, conn.error().message());
    common::MutexLock lock(peers_mu_);
    in_flight_dials_.erase(address);
    return std::unexpected(conn.error());
  }
  record_dial_success(address);
  events_.printf("dial tcp ok addr={} local={}", address, (*conn)->local_address());
  std::shared_ptr<Conn> dialled = std::move(*conn);
  {
    // Both changes happen under one lock, so another caller finds the address either in flight or
    // open, with no gap between.
    common::MutexLock lock(peers_mu_);
    in_flight_dials_.erase(address);
    dialled_open_.insert_or_assign(address, dialled.get());
  }
  // The task's copy of the shared pointer keeps the connection alive. If no task can be started,
  // nothing else would clean up, so the connection is closed and released here.
  if (!tasks_.spawn([this, dialled](std::stop_token) { handle_conn(dialled, /*inbound=*/false); })) {
    dialled->close();
    common::MutexLock lock(peers_mu_);
    release_conn_locked(dialled.get());
  }
  return {};
}

// ---- candidates ----

std::vector<std::string> Node::bootstrap_candidates(int n) {
  // Sources are consulted in a fixed order, and a later one only while the list is short, which
  // spares name lookups when the address book suffices. The list holds at most n distinct
  // addresses.
  std::vector<std::string> list;
  if (n <= 0) return list;
  const auto wanted = std::size_t(n);
  // Addresses the operator named are dialled whatever their range (a loopback or private peer is
  // what a test network or a miner beside its node has); learned ones only when globally routable.
  enum class Source { learned, named };
  const auto offer = [&](const std::vector<std::string>& addresses, Source source) {
    for (const std::string& raw : addresses) {
      if (list.size() >= wanted) return;
      const std::string address(common::trim_space(raw));
      if (address.empty()) continue;
      if (source == Source::learned) {
        if (!is_dialable_ip_port(address) || is_self_addr(address)) continue;
      } else if (!is_ip_port(address)) {
        note_seed_skipped(address, "not an ip:port");
        continue;
      } else if (is_self_addr(address)) {
        note_seed_skipped(address, "own address");
        continue;
      }
      if (std::ranges::find(list, address) == list.end()) list.push_back(address);
    }
  };
  if (addr_man_) {
    offer(addr_man_->get_good_peers(n), Source::learned);
    // Asks for n again rather than the shortfall, because addresses already listed are dropped.
    if (list.size() < wanted) offer(addr_man_->get_random_peers(n), Source::learned);
  }
  if (list.size() < wanted && settings_.manifest_seeds) offer(settings_.manifest_seeds(), Source::learned);
  if (list.size() < wanted) offer(expand_seeds(), Source::named);
  if (list.size() < wanted && !settings_.dns_seeds.empty()) offer(expand_dns_seeds(), Source::learned);
  return list;
}

// Logs each pair of seed and reason once, however many cycles meet it. The same seed is logged
// again if its reason changes.
void Node::note_seed_skipped(std::string_view seed, std::string_view reason) {
  {
    common::MutexLock lock(seed_skips_mu_);
    if (!seed_skips_.insert(fmt::format("{} {}", seed, reason)).second) return;
  }
  events_.printf("seed skipped addr={} reason={}", seed, reason);
}

std::vector<std::string> Node::expand_seeds() { return resolve_seed_entries(settings_.seeds, std::nullopt); }

std::vector<std::string> Node::expand_dns_seeds() {
  // Held during the lookups, so a second caller waits and then gets the fresh cache instead of
  // resolving the names again.
  common::MutexLock lock(dns_mu_);
  const auto now = env_.clock->steady_now();
  // An empty result is not reused: the next call looks the names up again without waiting 600 s.
  if (!dns_seed_cache_.empty() && (!dns_seed_next_query_ || now < *dns_seed_next_query_)) return dns_seed_cache_;
  dns_seed_next_query_ = now + kDnsSeedCacheFor;
  dns_seed_cache_ = resolve_seed_entries(settings_.dns_seeds, kDnsSeedEnough);
  return dns_seed_cache_;
}

// Turns entries with an optional port into distinct ip:port strings. Entries that do not resolve
// are noted and passed over.
std::vector<std::string> Node::resolve_seed_entries(const std::vector<std::string>& entries,
                                                    std::optional<std::size_t> stop_at) {
  std::vector<std::string> list;
  const auto add = [&](std::string address) {
    if (std::ranges::find(list, address) == list.end()) list.push_back(std::move(address));
  };
  for (const std::string& raw : entries) {
    const std::string_view entry = common::trim_space(raw);
    if (entry.empty()) continue;
    std::string host(entry);
    std::string port = std::to_string(params_.default_port);
    if (const auto split = common::net::split_host_port(entry)) {
      host = std::string(split->host);
      port = std::string(split->port);
    }
    const auto join = [&](std::string_view h) {
      // IPv6 addresses need brackets to keep the port apart: 2001:db8::1 with port 28555 becomes
      // [2001:db8::1]:28555.
      return h.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port);
    };
    const auto ips = bounded_lookup(host);
    if (!ips || ips->empty()) {
      note_seed_skipped(join(host), ips ? "no address" : ips.error().message());
      continue;
    }
    for (const common::net::IpAddress& ip : *ips) {
      add(join(ip.to_string()));
      // Returning here also leaves later names unresolved. With a limit of 64 and a first name
      // that has 100 addresses, the second name is not looked up.
      if (stop_at && list.size() >= *stop_at) return list;
    }
  }
  return list;
}

// A resolver that hangs (a dead name server) must not hold up the maintenance loop: the lookup
// runs on a thread of its own, which is left to finish alone once the caller has stopped waiting.
common::Result<std::vector<common::net::IpAddress>> Node::bounded_lookup(std::string_view host) {
  if (const auto literal = common::net::IpAddress::parse(host)) return std::vector<common::net::IpAddress>{*literal};
  // Owned jointly by the caller and the lookup thread, so a late answer still has somewhere valid
  // to go.
  struct Shared {
    common::Mutex mu;
    std::optional<common::Result<std::vector<common::net::IpAddress>>> answer GUARDED_BY(mu);
    std::stop_source answered;
  };
  auto shared = std::make_shared<Shared>();
  // Captures copies and not the node, since the detached thread may outlive this call.
  std::thread([shared, resolve = env_.resolve, name = std::string(host)] {
    auto answer = resolve(name);
    common::MutexLock lock(shared->mu);
    shared->answer = std::move(answer);
    // Ends the caller's sleep early. The answer is stored first, so a caller woken by this finds
    // it.
    shared->answered.request_stop();
  }).detach();
  (void)env_.clock->sleep(kLookupLimit, shared->answered.get_token());
  common::MutexLock lock(shared->mu);
  // The stored answer decides, not how the sleep ended, so one that arrives just at the limit is
  // still used.
  if (!shared->answer) return common::fail("lookup {}: no answer within 5s", host);
  return std::move(*shared->answer);
}

}  // namespace tarvel::p2p
