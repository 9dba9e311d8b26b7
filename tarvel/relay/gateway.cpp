/*
 * Serves nodes over WebSocket and joins their streams in pairs. A connection passes through hello
 * check, admission and registration in that order, then runs an accept loop beside two threads
 * that answer directory requests and pings; teardown unregisters it before releasing its counts.
 * Each accepted stream gets a thread that reads which node is wanted, opens a second stream to
 * that node's session and copies bytes both ways. The session table, counters, token buckets,
 * bridge entries and remembered hellos are all guarded by mutex_. Stream closes and frame sends
 * are made after that lock is dropped.
 */
#include "tarvel/relay/gateway.h"

#include <algorithm>

#include "common/hex.h"
#include "common/loopback.h"
#include "common/net_addr.h"
#include "common/strings.h"
#include "tarvel/relay/records.h"

namespace tarvel::relay {

using common::Bytes;
using common::ByteSpan;
using common::fail;

// One admitted connection. Everything except streams and bridges is filled in before
// register_session makes the object visible to other threads and is not changed here afterwards.
// Bridged sessions refer to each other through bridges, so both entries must be erased when a
// bridge ends, or the two would keep each other alive.
struct Gateway::GatewaySession {
  NodeId id{};
  std::shared_ptr<Session> session;
  int streams = 0;                              // guarded by Gateway::mutex_
  std::map<std::uint32_t, BridgeEnd> bridges;   // guarded by Gateway::mutex_: this side's stream id -> other end
  Bytes pub_key;
  std::string ip;
  common::Time connected_at;
  std::string addr;
  Bytes caps;
};

// The node rate is half the address rate, so two nodes at full speed use up the allowance of an
// address they share. In each of these limits, 0 would mean no limit.
GatewayConfig gateway_command_defaults(std::uint32_t magic) {
  GatewayConfig config;
  config.magic = magic;
  config.max_streams = 64;
  config.max_sessions_per_ip = 16;
  config.max_sessions_per_node = 2;
  config.bytes_per_sec_per_ip = 2 * 1024 * 1024;
  config.bytes_per_sec_per_node = 1024 * 1024;
  return config;
}

void write_json(common::JsonWriter& writer, const MeshNode& node) {
  writer.begin_object()
      .field("node_id", node.node_id)
      .field("ip", node.ip)
      .field("streams", node.streams)
      .field("connected_at", node.connected_at)
      .field("uptime_sec", node.uptime_sec)
      .end_object();
}

Gateway::Gateway(GatewayConfig config, common::Clock& clock) : config_(std::move(config)), clock_(clock) {}

// ---- sessions ----

void Gateway::serve_websocket(common::http::Exchange& exchange) {
  auto ws = accept_websocket(exchange);
  if (!ws) {
    common::http::Response answer{400, {}, ws.error().message() + "\n"};
    answer.headers.set("Content-Type", "text/plain; charset=utf-8");
    answer.headers.set("X-Content-Type-Options", "nosniff");
    (void)exchange.respond(std::move(answer));
    return;
  }
  const std::string ip = client_ip(exchange.request());
  // The session is created without reading, unlike with Session::start; frames are taken in from
  // begin_reading on.
  auto session = Session::create(std::move(*ws), false, clock_, config_.session_limits);
  // A node sends its hello, and may ask for the directory, at once: the waiters are in place
  // before the first frame is read, or those frames would be dropped.
  auto hello = session->expect_control(kFrameHello);
  auto directory = session->expect_control(kFrameDirectoryRequest);
  auto ping = session->expect_control(kFramePing);
  session->begin_reading();
  {
    // A server stop closes the session, which ends its accept and control waits and lets
    // run_session return. The inner block destroys the callback while session, which it holds by
    // reference, still exists.
    std::stop_callback on_stop(exchange.stop_token(), [&session] { session->close(); });
    if (hello && directory && ping) run_session(session, *hello, Waits{std::move(*directory), std::move(*ping)}, ip);
  }
  session->close();
}

// Yields the address that the per-address limits count by. The forwarding header is consulted just
// when the direct peer is a loopback address, as with a proxy on the same host; a header "a, b"
// then gives "a". With no header, or an empty first entry, the loopback address itself is used.
std::string Gateway::client_ip(const common::http::Request& request) {
  auto parts = common::net::split_host_port(request.remote_address);
  // An address that does not split into host and port is used whole.
  std::string host(parts ? parts->host : std::string_view(request.remote_address));
  if (!common::net::is_loopback_ip(host)) return host;
  if (auto forwarded = request.headers.get("X-Forwarded-For")) {
    const std::string_view first = common::trim_space(forwarded->substr(0, forwarded->find(',')));
    if (!first.empty()) return std::string(first);
  }
  return host;
}

common::Result<Hello> Gateway::check_session_hello(ByteSpan payload) {
  auto hello = check_hello(payload, config_.magic);
  if (!hello) return hello;
  // A zero or negative setting selects the default window. The cast to whole seconds truncates, so
  // a window under one second becomes 0 and demands an exact match.
  const common::Duration window = config_.announce_skew > common::Duration::zero() ? config_.announce_skew
                                                                                    : kDefaultAnnounceSkew;
  const std::int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  const std::int64_t now = clock_.now().unix_seconds();
  // With now 1000 and skew 60, times from 940 to 1060 pass. The upper bound is compared unsigned
  // and first, so a value beyond the signed range is refused before the cast on the next line
  // could turn it negative.
  if (hello->unix_time > static_cast<std::uint64_t>(now + skew) ||
      static_cast<std::int64_t>(hello->unix_time) < now - skew) {
    return fail("relay: hello time skew");
  }
  if (config_.pow_bits > 0 && !check_pow(hello->unix_time, hello->nonce, config_.pow_bits, hello->node_id)) {
    return fail("relay: hello proof of work too weak");
  }
  // Without an access list every node id is admitted.
  if (config_.acl && !config_.acl->allowed(hello->node_id)) return fail("relay: node not allowed");
  // Last, so that only hellos the gateway would serve take room in the memory.
  std::lock_guard lock(mutex_);
  // A hello stays acceptable until its time passes out of the window; so long it is remembered.
  if (auto fresh = remember_hello(hello->node_id, hello->nonce, now, static_cast<std::int64_t>(hello->unix_time) + skew);
      !fresh) {
    return std::unexpected(fresh.error());
  }
  return hello;
}

// Records a hello, or fails if the same node id and nonce are still remembered. The caller must
// hold mutex_. The set answers the lookup and the expiry table gives the order of forgetting; the
// two must always hold the same keys.
common::Status Gateway::remember_hello(const NodeId& node_id, const HelloNonce& nonce, std::int64_t now,
                                       std::int64_t expiry) {
  const auto forget_nearest_expiry = [&] {
    // The key is read from the expiry entry, so that entry has to be erased second.
    seen_hellos_.erase(seen_hello_expiry_.begin()->second);
    seen_hello_expiry_.erase(seen_hello_expiry_.begin());
  };
  while (!seen_hello_expiry_.empty() && seen_hello_expiry_.begin()->first < now) forget_nearest_expiry();
  const auto key = std::make_pair(node_id, nonce);
  // Expired entries went first, and the test is a strict less-than. A hello of time 1000 with skew
  // 60 expires at 1060: at 1060 it would still pass the time check and is still remembered, at
  // 1061 it fails that check and is forgotten.
  if (seen_hellos_.contains(key)) return fail("relay: hello replayed");
  while (!seen_hellos_.empty() && seen_hellos_.size() >= config_.remembered_hellos) forget_nearest_expiry();
  seen_hellos_.insert(key);
  seen_hello_expiry_.emplace(expiry, key);
  return {};
}

// Takes a connection from hello to teardown. Each early return leaves the node without an answer;
// serve_websocket then closes the session. Once admit succeeds, end_registered must run, because
// it alone gives the counts back.
void Gateway::run_session(const std::shared_ptr<Session>& session, ControlWait& hello_wait, Waits waits,
                          const std::string& ip) {
  auto payload = hello_wait.wait(kHelloTimeout);
  if (!payload) return;
  auto hello = check_session_hello(*payload);
  if (!hello) return;
  if (!admit(ip, hello->node_id)) return;
  auto registered = std::make_shared<GatewaySession>();
  registered->id = hello->node_id;
  registered->session = session;
  registered->pub_key = std::move(hello->public_key);
  registered->ip = ip;
  registered->connected_at = clock_.now();
  registered->addr = std::move(hello->addr);
  registered->caps = std::move(hello->caps);
  register_session(registered);
  serve_registered(registered, std::move(waits));
  end_registered(registered);
}

// Answers control requests of `type` until the session ends or 24 hours pass without one. The next
// wait is registered before the answer goes out: a node sends its next request only after it.
void Gateway::answer_control(Session& session, ControlWait wait, std::uint8_t type,
                             const std::function<Bytes(const Bytes&)>& answer, std::uint8_t answer_type) {
  // The wait for the first request was registered before reading began; each later one is made in
  // the loop. A failed send is ignored, as an ended session also ends the next wait.
  for (;;) {
    auto request = wait.wait(kGatewayTaskWait);
    if (!request) return;
    auto next = session.expect_control(type);
    (void)session.send(answer_type, 0, answer(*request));
    if (!next) return;
    wait = std::move(*next);
  }
}

// Blocks until the session has ended and all its bridge threads are joined. The two answering
// threads use session, waits and registered by reference; they are joined on return, before those
// parameters go away.
void Gateway::serve_registered(const std::shared_ptr<GatewaySession>& registered, Waits waits) {
  Session& session = *registered->session;
  std::jthread directory([&] {
    answer_control(session, std::move(waits.directory), kFrameDirectoryRequest,
                   [&](const Bytes&) { return directory_response(registered->id); }, kFrameDirectoryResponse);
  });
  std::jthread ping([&] {
    answer_control(session, std::move(waits.ping), kFramePing, [](const Bytes& payload) { return payload; },
                   kFramePong);
  });

  std::vector<Task> bridges;
  while (auto stream = session.accept()) {
    // Finished bridges are joined whenever a new stream arrives, so a long session does not pile
    // up ended threads. The flag is set as the thread's last step, which keeps the join short.
    std::erase_if(bridges, [](Task& task) {
      if (!task.done->load()) return false;
      task.thread.join();
      return true;
    });
    bool over_limit = false;
    {
      std::lock_guard lock(mutex_);
      ++registered->streams;
      // The new stream is counted before the test: with a limit of 64 the 64th is served, while
      // the 65th is uncounted again, told the status and closed. For a served stream,
      // handle_stream takes the count back.
      if (config_.max_streams > 0 && registered->streams > config_.max_streams) {
        --registered->streams;
        over_limit = true;
      }
    }
    if (over_limit) {
      const std::uint8_t status = kStatusTooManyStreams;
      (void)session.send(kFrameStatus, (*stream)->id(), ByteSpan(&status, 1));
      (*stream)->close();
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own references to the session, the stream and the flag, so none depends
    // on this loop's variables.
    bridges.push_back({std::thread([this, registered, x = *stream, done] {
                         handle_stream(registered, x);
                         *done = true;
                       }),
                       done});
  }
  // The session has ended: its stream reads report end of stream, its control waits end. Bridges
  // that read the other session's stream are woken by closing that stream.
  std::vector<std::shared_ptr<Stream>> other_ends;
  {
    // The handles are copied under the lock and closed after it. Bridge threads need mutex_ in
    // their cleanup and erase from this same map.
    std::lock_guard lock(mutex_);
    for (auto& [id, end] : registered->bridges) other_ends.push_back(end.peer_stream_handle);
  }
  for (auto& stream : other_ends) stream->close();
  for (Task& task : bridges) task.thread.join();
}

void Gateway::end_registered(const std::shared_ptr<GatewaySession>& registered) {
  // Unregistered before released: once a session no longer counts, it is no longer listed either.
  unregister(registered->id, registered);
  release(registered->ip, registered->id);
  registered->session->close();
}

// ---- tables ----

bool Gateway::admit(const std::string& ip, const NodeId& node_id) {
  std::lock_guard lock(mutex_);
  Counter* address = nullptr;
  if (!ip.empty()) {
    // try_emplace keeps an existing counter, so sessions of one address share a bucket and a new
    // connection does not refill it.
    address = &ip_stats_.try_emplace(ip, Counter{0, TokenBucket::full(config_.bytes_per_sec_per_ip)}).first->second;
    if (config_.max_sessions_per_ip > 0 && address->active >= config_.max_sessions_per_ip) {
      if (address->active == 0) ip_stats_.erase(ip);
      return false;
    }
    ++address->active;
  }
  Counter& node =
      node_stats_.try_emplace(node_id, Counter{0, TokenBucket::full(config_.bytes_per_sec_per_node)}).first->second;
  // With a limit of 2, a node's third concurrent session is refused.
  if (config_.max_sessions_per_node > 0 && node.active >= config_.max_sessions_per_node) {
    if (node.active == 0) node_stats_.erase(node_id);
    if (address != nullptr && --address->active <= 0) ip_stats_.erase(ip);  // the address's count rolls back
    return false;
  }
  ++node.active;
  return true;
}

// Undoes one successful admit and must be called with the same ip and node id. The entry is erased
// with its last session, so the token bucket goes too and a later session starts with a full one.
void Gateway::release(const std::string& ip, const NodeId& node_id) {
  std::lock_guard lock(mutex_);
  if (!ip.empty()) {
    if (auto it = ip_stats_.find(ip); it != ip_stats_.end() && --it->second.active <= 0) ip_stats_.erase(it);
  }
  if (auto it = node_stats_.find(node_id); it != node_stats_.end() && --it->second.active <= 0) node_stats_.erase(it);
}

void Gateway::register_session(const std::shared_ptr<GatewaySession>& registered) {
  std::lock_guard lock(mutex_);
  // A second session of a node replaces the first here. The first keeps running and its streams
  // stay bridged, but new streams to the node go to the second.
  sessions_[registered->id] = registered;
}

void Gateway::unregister(const NodeId& node_id, const std::shared_ptr<GatewaySession>& registered) {
  std::lock_guard lock(mutex_);
  // A newer session of the same node keeps its registration.
  if (auto it = sessions_.find(node_id); it != sessions_.end() && it->second == registered) sessions_.erase(it);
}

std::shared_ptr<Gateway::GatewaySession> Gateway::get(const NodeId& node_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(node_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t Gateway::active_sessions() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  // Summed from the admission counters, not from sessions_, which holds one session per node: a
  // node with two connections counts as 2.
  for (const auto& [id, counter] : node_stats_) total += static_cast<std::size_t>(counter.active);
  return total;
}

std::vector<MeshNode> Gateway::mesh_snapshot() const {
  const common::Time now = clock_.now();
  std::lock_guard lock(mutex_);
  std::vector<MeshNode> nodes;
  nodes.reserve(sessions_.size());
  for (const auto& [id, registered] : sessions_) {
    // The uptime is cut to whole seconds. The lock is held throughout because streams changes
    // under it.
    nodes.push_back({common::to_hex(id), registered->ip, registered->streams, registered->connected_at.unix_seconds(),
                     std::chrono::duration_cast<std::chrono::seconds>(now - registered->connected_at).count()});
  }
  return nodes;
}

std::vector<NodeRecord> Gateway::directory_records(const NodeId& asking) const {
  std::lock_guard lock(mutex_);
  std::vector<NodeRecord> records;
  for (const auto& [id, registered] : sessions_) {
    if (id != asking) records.push_back({id, registered->addr, registered->caps});
  }
  return records;
}

// Writes the form that parse_dir_payload reads. Both length fields are written even when their
// flag is clear, as 0. Address "a:1" with two caps bytes gives flags 3 and 32 + 2 + 2 + 3 + 2 + 2
// = 43 bytes; a record with neither takes 38.
void write_directory_records(common::ByteWriter& out, const std::vector<NodeRecord>& records) {
  out.u32le(static_cast<std::uint32_t>(records.size()));
  for (const NodeRecord& record : records) {
    const std::uint16_t flags = (record.addr.empty() ? 0 : 1) | (record.caps.empty() ? 0 : 2);
    out.bytes(record.node_id).u16le(flags);
    out.u16le(static_cast<std::uint16_t>(record.addr.size())).text(record.addr);
    out.u16le(static_cast<std::uint16_t>(record.caps.size())).bytes(record.caps);
  }
}

Bytes Gateway::directory_response(const NodeId& asking) const {
  common::ByteWriter out;
  write_directory_records(out, directory_records(asking));
  const GatewayIdentity* identity = config_.gateway_ident.get();
  // Without an identity nothing can be signed, so the response ends after the records, which the
  // reader accepts.
  if (identity == nullptr) return out.take();
  const common::Time now = clock_.now();
  std::optional<Bytes> self;
  if (!common::trim_space(config_.advertise_url).empty()) {
    auto announce = build_self_announce(identity, config_.magic, config_.advertise_url, now);
    // An announcement that cannot be built or encoded is left out, and the node still gets the
    // records.
    if (announce) {
      if (auto encoded = announce->encode()) self = std::move(*encoded);
    }
  }
  std::optional<Bytes> map;
  if (!config_.broadcast_map.empty()) {
    auto announce = build_map_announce(identity, config_.magic, config_.broadcast_map, now);
    if (announce) {
      if (auto encoded = announce->encode()) map = std::move(*encoded);
    }
  }
  if (self) {
    out.u32le(1).bytes(*self);
  } else if (map) {
    // The lists are told apart by position alone. A map without a self announcement needs this
    // zero count in front, or the reader would take the map list for the self list.
    out.u32le(0);
  }
  if (map) out.u32le(1).bytes(*map);
  return out.take();
}

// ---- bridging ----

bool Gateway::consume(const std::string& ip, std::int64_t n, const NodeId& node_id) {
  if (n <= 0) return true;
  const auto now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  if (!ip.empty() && config_.bytes_per_sec_per_ip > 0) {
    if (auto it = ip_stats_.find(ip); it != ip_stats_.end()) {
      it->second.bucket.refill(now);
      if (!it->second.bucket.take(n)) return false;
    }
  }
  if (config_.bytes_per_sec_per_node > 0) {
    if (auto it = node_stats_.find(node_id); it != node_stats_.end()) {
      it->second.bucket.refill(now);
      if (!it->second.bucket.take(n)) return false;  // the address's tokens stay taken
    }
  }
  return true;
}

// Copies one direction of a bridge until the read ends or the sender's allowance runs out, then
// sends a close for the receiving stream. to_id must be that stream's id within the session to,
// since both sessions number their streams separately.
void Gateway::pump(Stream& from, const GatewaySession& sender, Session& to, std::uint32_t to_id) {
  Bytes buffer(kBridgePieceBytes);
  for (;;) {
    auto n = from.read_some(buffer);
    if (!n) break;
    // The sender is charged before forwarding. A refused piece is not sent, and the direction ends
    // instead of waiting for tokens.
    if (!consume(sender.ip, static_cast<std::int64_t>(*n), sender.id)) break;
    (void)to.send(kFrameData, to_id, ByteSpan(buffer).first(*n));
  }
  (void)to.send(kFrameClose, to_id, {});
}

// Runs one opened stream to its end on its own thread. Each path must call finish exactly once,
// because that is where the stream count taken in serve_registered is given back.
void Gateway::handle_stream(const std::shared_ptr<GatewaySession>& opener, const std::shared_ptr<Stream>& x) {
  std::shared_ptr<Stream> y;
  std::shared_ptr<GatewaySession> target;
  const auto finish = [&] {
    std::shared_ptr<Stream> other;
    {
      std::lock_guard lock(mutex_);
      --opener->streams;
      // The entry is missing when the stream was refused before bridging. Otherwise both sides'
      // entries are erased under one lock, so neither session is left pointing at a finished
      // bridge.
      if (auto it = opener->bridges.find(x->id()); it != opener->bridges.end()) {
        it->second.peer->bridges.erase(it->second.peer_stream);
        other = it->second.peer_stream_handle;
        opener->bridges.erase(it);
      }
    }
    if (other) other->close();
    x->close();
  };

  auto open = read_prefixed(*x);
  // The payload is one address kind byte followed by the node id, so its size is tested before the
  // kind byte is read. A malformed request is closed without a status.
  if (!open || open->type != kRecordOpen || open->payload.size() != kOpenRecordPayloadBytes ||
      open->payload[0] != kAddressKindNodeId) {
    finish();
    return;
  }
  NodeId target_id;
  std::copy(open->payload.begin() + 1, open->payload.end(), target_id.begin());
  target = get(target_id);
  if (!target) {
    const std::uint8_t status = kStatusNoSession;
    (void)opener->session->send(kFrameStatus, x->id(), ByteSpan(&status, 1));
    finish();
    return;
  }
  // The target learns the opener's id and the opener gets its status before either pump starts, so
  // both frames precede any bridged data.
  y = target->session->open();
  (void)target->session->send(kFramePreamble, y->id(), opener->id);
  const std::uint8_t bridged = kStatusBridged;
  (void)opener->session->send(kFrameStatus, x->id(), ByteSpan(&bridged, 1));
  {
    std::lock_guard lock(mutex_);
    // Each entry is keyed by the stream id on its own side and carries the other side's session,
    // id and handle. If either session ends, serve_registered closes the handle found here, which
    // wakes the pump reading the other session.
    opener->bridges[x->id()] = {target, y->id(), y};
    target->bridges[y->id()] = {opener, x->id(), x};
  }
  // An opener whose session ended before the entries went in was not told of Y; Y must not then
  // wait for the target.
  if (opener->session->ended()) y->close();
  // X to Y runs on a second thread and Y to X on this one, each charged to the session that sends
  // the bytes. The thread uses locals by reference; declared last, it is joined before they are
  // destroyed.
  std::jthread forward([&] { pump(*x, *opener, *target->session, y->id()); });
  pump(*y, *target, *opener->session, x->id());
  finish();  // closing X ends the forward direction's read
}

}  // namespace tarvel::relay
