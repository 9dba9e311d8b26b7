#pragma once
// The relay gateway: nodes connect over WebSocket, prove their relay identity with a signed hello,
// are admitted within per-address and per-node limits, are listed in the directory, and reach one
// another through streams the gateway bridges under byte budgets. A gateway with an identity of its
// own appends signed announcements of itself and of a gateway map to every directory response.
//
// A node session: upgraded; waiting for the hello (15 s on the clock); checked; admitted;
// registered; serving (directory task, ping task, stream loop, bridges); ended when the node closes
// the WebSocket or the connection fails. A refused node gets no message: its connection is closed.
//
// Directory response (control type 17), integers little-endian:
//   count u32 | count x (node id 32 | flags u16 (bit 0: address, bit 1: capabilities) | address
//   length u16 | address | capabilities length u16 | capabilities)
//   [self announcement count u32 | announcements [map announcement count u32 | map announcements]]
//
// Bridging: a node opens a stream X and writes an open record naming a target (records.h). The
// gateway opens stream Y on the target's session, sends it a preamble with the opener's node id,
// answers the opener with status 0 (or 1 when the target has no session), then copies bytes both
// ways in pieces of at most 32 KiB, charging each piece to the sender's address and node budgets.
// A refused piece cuts that direction; nothing waits for tokens. The target-to-opener direction
// drives the bridge's end.
//
// Threading: every method may be called from any thread. One lock, mutex_, guards the session
// table, the per-address and per-node counts and buckets, each session's stream count and bridge
// table, and the remembered hellos; it is held only for table work and arithmetic, never while
// writing to a connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/json_writer.h"
#include "tarvel/relay/announce.h"
#include "tarvel/relay/hello.h"
#include "tarvel/relay/identity.h"
#include "tarvel/relay/mux.h"
#include "tarvel/relay/token_bucket.h"

namespace tarvel::relay {

inline constexpr common::Duration kHelloTimeout = std::chrono::seconds(15);
inline constexpr common::Duration kGatewayTaskWait = std::chrono::hours(24);
inline constexpr std::size_t kBridgePieceBytes = 32 * 1024;

// Zero values mean what the comments say.
struct GatewayConfig {
  std::uint32_t magic = 0;  // hellos must carry it; published by "/api/mesh", signed into announcements
  std::shared_ptr<const GatewayIdentity> gateway_ident;  // none: no announcements
  std::string advertise_url;                             // empty: no self announcement
  // The window within which a hello's time must lie (600 s when zero), whole seconds.
  common::Duration announce_skew{};
  std::vector<GatewayMapEntry> broadcast_map;  // empty: no map announcement
  int max_streams = 0;                         // per node at once; <= 0: no limit
  std::uint8_t pow_bits = 0;                   // leading zero bits of the hello's proof of work
  bool require_auth = false;                   // consulted by nothing: the signed hello is always required
  std::optional<ACL> acl;                      // none: every node id allowed
  int max_sessions_per_ip = 0;                 // <= 0: no limit
  int max_sessions_per_node = 0;               // <= 0: no limit
  std::int64_t bytes_per_sec_per_ip = 0;       // bridged bytes, also the burst; <= 0: no limit
  std::int64_t bytes_per_sec_per_node = 0;
  SessionLimits session_limits;
  // Accepted hellos remembered against replay while their time is inside the window. When this
  // many are held, the one nearest the window's edge is forgotten: a flood of fresh hellos wears
  // down replay protection for the oldest, rather than locking every node out.
  std::size_t remembered_hellos = 1 << 18;
};

// The gateway command's defaults: 64 streams, 16 sessions per address, 2 per node, 2 MiB/s per
// address and 1 MiB/s per node, no proof of work.
GatewayConfig gateway_command_defaults(std::uint32_t magic);

// One directory entry.
struct NodeRecord {
  NodeId node_id{};
  std::string addr;
  common::Bytes caps;
};

// The record part of a directory response: the count and the records, as laid out above.
void write_directory_records(common::ByteWriter& out, const std::vector<NodeRecord>& records);

// One entry of "/api/mesh".
struct MeshNode {
  std::string node_id;  // 64 lower-case hex digits
  std::string ip;
  std::int64_t streams = 0;
  std::int64_t connected_at = 0;  // Unix seconds of admission
  std::int64_t uptime_sec = 0;    // whole seconds since admission
};
void write_json(common::JsonWriter& writer, const MeshNode& node);

class Gateway {
 public:
  // REQUIRES: `clock` outlives the gateway.
  explicit Gateway(GatewayConfig config, common::Clock& clock = common::real_clock());
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The handler of the WebSocket path: one call per node session, returning when the session has
  // ended and everything it started has been joined. A failed upgrade is answered with 400 and the
  // error's text. The exchange's stop request ends the session.
  void serve_websocket(common::http::Exchange& exchange);

  // Every hello check after the layout's (check_hello), in order: the time within the window, the
  // proof of work, the access lists, and the (node id, nonce) pair not seen within the window.
  // Remembers the pair of a hello that passes. Errors: check_hello's, "relay: hello time skew",
  // "relay: hello proof of work too weak", "relay: node not allowed", "relay: hello replayed".
  common::Result<Hello> check_session_hello(common::ByteSpan payload);

  // The client address a session is counted against: the connection's own host, or, on a
  // connection from a loopback address (a reverse proxy or tunnel on this host), the first entry
  // of X-Forwarded-For when that entry is not empty.
  static std::string client_ip(const common::http::Request& request);

  std::vector<MeshNode> mesh_snapshot() const;
  // Node sessions admitted and not yet ended (a node's earlier sessions included).
  std::size_t active_sessions() const;
  // Every registered session but `asking`'s.
  std::vector<NodeRecord> directory_records(const NodeId& asking) const;
  // The directory response for `asking`, announcements signed now; an announcement that cannot be
  // built or encoded is left out.
  common::Bytes directory_response(const NodeId& asking) const;

  const GatewayConfig& config() const { return config_; }

 private:
  struct GatewaySession;
  struct BridgeEnd {
    std::shared_ptr<GatewaySession> peer;
    std::uint32_t peer_stream = 0;
    std::shared_ptr<Stream> peer_stream_handle;
  };
  struct Counter {
    int active = 0;
    TokenBucket bucket;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The waits of a session's directory and ping tasks, registered when the session was made.
  struct Waits {
    ControlWait directory;
    ControlWait ping;
  };

  void run_session(const std::shared_ptr<Session>& session, ControlWait& hello_wait, Waits waits,
                   const std::string& ip);
  void serve_registered(const std::shared_ptr<GatewaySession>& registered, Waits waits);
  static void answer_control(Session& session, ControlWait wait, std::uint8_t type,
                             const std::function<common::Bytes(const common::Bytes&)>& answer,
                             std::uint8_t answer_type);
  void end_registered(const std::shared_ptr<GatewaySession>& registered);

  bool admit(const std::string& ip, const NodeId& node_id);
  void release(const std::string& ip, const NodeId& node_id);
  void register_session(const std::shared_ptr<GatewaySession>& registered);
  void unregister(const NodeId& node_id, const std::shared_ptr<GatewaySession>& registered);
  std::shared_ptr<GatewaySession> get(const NodeId& node_id) const;

  // The bridge for stream `x` that `opener` opened; returns when the bridge has ended.
  void handle_stream(const std::shared_ptr<GatewaySession>& opener, const std::shared_ptr<Stream>& x);
  // Copies `from` to stream `to_id` of `to` until the read ends or a piece is refused, then sends
  // a close frame for `to_id`.
  void pump(Stream& from, const GatewaySession& sender, Session& to, std::uint32_t to_id);
  // Whether a piece of n bytes from this sender may pass, charging its budgets.
  bool consume(const std::string& ip, std::int64_t n, const NodeId& node_id);

  // Remembers (node id, nonce) until `expiry` (Unix seconds), forgetting pairs expired by `now`,
  // and the one nearest expiry when the table is full. Fails when the pair is remembered already.
  // REQUIRES: mutex_ held.
  common::Status remember_hello(const NodeId& node_id, const HelloNonce& nonce, std::int64_t now,
                                std::int64_t expiry);

  const GatewayConfig config_;
  common::Clock& clock_;

  mutable std::mutex mutex_;
  std::map<NodeId, std::shared_ptr<GatewaySession>> sessions_;  // guarded by mutex_
  std::map<std::string, Counter> ip_stats_;                     // guarded by mutex_
  std::map<NodeId, Counter> node_stats_;                        // guarded by mutex_
  std::set<std::pair<NodeId, HelloNonce>> seen_hellos_;         // guarded by mutex_
  std::multimap<std::int64_t, std::pair<NodeId, HelloNonce>> seen_hello_expiry_;  // guarded by mutex_
};

}  // namespace tarvel::relay
