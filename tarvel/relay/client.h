#pragma once
// The node's side of a gateway: one WebSocket connection to the gateway's URL carrying one
// client-side multiplexer session. The client introduces the node with a signed hello, accepts the
// streams the gateway bridges to it from other nodes, asks for the gateway's directory and
// measures the round trip with ping and pong.
//
// The hello is sent and no answer awaited: a gateway that refuses it ends the session, which the
// client notices at its next accept, directory request or ping.
//
// Threading: accept(), directory() and ping() may run at once on different threads; close() may
// come from any thread and wakes a blocked accept() with end of stream. Two directory requests (or
// two pings) at once fail the second with "relay: concurrent control request".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "tarvel/relay/announce.h"
#include "tarvel/relay/gateway.h"
#include "tarvel/relay/identity.h"
#include "tarvel/relay/mux.h"

namespace tarvel::relay {

// The capabilities every node declares in its hello; nothing interprets them.
inline constexpr std::uint8_t kNodeCaps[8] = {1, 0, 0, 0, 1, 0, 0, 0};
inline constexpr std::size_t kMaxDirectoryRecords = 10'000;
inline constexpr std::size_t kMaxDirectoryAnnouncements = 1'024;
inline constexpr common::Duration kDefaultPingTimeout = std::chrono::seconds(2);

// The node records at the front of a directory response, and the bytes they took.
struct DirectoryRecords {
  std::vector<NodeRecord> records;
  std::size_t used = 0;
};

// Count u32 LE (at most 10,000, else "relay: dir too large"), then per record: node id 32 | flags
// u16 | address length u16 | address (only with flag bit 0) | caps length u16 | caps (only with
// flag bit 1). A length whose flag is clear is passed over. Errors, in the order met: "relay: bad
// dirresp" (under 4 bytes), "relay: dir too large", "relay: truncated dir record" (under 38 bytes
// at a record's start), "relay: truncated addr", "relay: truncated caps len", "relay: truncated
// caps".
common::Result<DirectoryRecords> parse_dir_payload(common::ByteSpan payload);

// A whole directory response. Signatures are not checked: the caller verifies what it uses.
struct Directory {
  std::vector<NodeId> node_ids;
  std::vector<GatewayAnnounce> announces;
  std::vector<GatewayMapAnnounce> maps;
};

// parse_dir_payload, then two optional lists, each a count u32 LE (at most 1,024) and that many
// announcements: self announcements, then map announcements. Fewer than 4 bytes where a count is
// due end the response there. Errors: parse_dir_payload's, "relay: gw list too large", "relay:
// truncated gw list" (an announcement due and no byte left), "relay: gw map list too large",
// "relay: truncated gw map list", and the announcement decoders' own.
common::Result<Directory> parse_directory_response(common::ByteSpan payload);

// A stream the gateway bridged to this node, and the node id of the node that opened it.
struct InboundStream {
  std::shared_ptr<Stream> stream;
  NodeId source{};
};

struct ClientOptions {
  common::Duration timeout = kDefaultWebSocketDialTimeout;  // for the TCP, TLS and WebSocket handshakes
  bool insecure_skip_verify = false;
  std::string server_name;  // TLS; empty: the URL's host
};

class Client {
 public:
  // Dials `url` (ws:// or wss://), starts the session and sends the hello. Errors: "relay: missing
  // identity" (nothing opened), dial_websocket's errors unchanged, the hello's signing or sending
  // failure (the client is closed). REQUIRES: `clock` and `random` outlive the client.
  static common::Result<std::unique_ptr<Client>> dial(std::string_view url, std::shared_ptr<const Identity> identity,
                                                      std::uint32_t magic, const ClientOptions& options = {},
                                                      common::Clock& clock = common::real_clock(),
                                                      common::RandomSource& random = common::os_random());
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the session and closes the connection. Idempotent; never fails.
  void close() { session_->close(); }
  bool ended() const { return session_->ended(); }

  // The next bridged stream, after its preamble (a type 0x22 record of exactly 32 bytes, else
  // "relay: bad inbound preamble"; a failed read is returned). The stream is closed on failure.
  // kEndOfStreamError once the session has ended.
  common::Result<InboundStream> accept();

  // Control request 16, answer 17 within 5 s, parsed by parse_directory_response.
  common::Result<Directory> directory();

  // Control request 18 carrying the clock's Unix nanoseconds, answer 19 (timeout <= 0: 2 s); the
  // round trip on this node's own clock. "relay: bad pong" unless the answer has 8 bytes.
  common::Result<common::Duration> ping(common::Duration timeout);

  const std::string& url() const { return url_; }
  const NodeId& node_id() const { return identity_->node_id; }

 private:
  Client(std::string url, std::shared_ptr<const Identity> identity, std::uint32_t magic,
         std::shared_ptr<Session> session, common::Clock& clock)
      : url_(std::move(url)), identity_(std::move(identity)), magic_(magic), session_(std::move(session)), clock_(clock) {}

  common::Status hello(common::RandomSource& random);

  const std::string url_;
  const std::shared_ptr<const Identity> identity_;
  const std::uint32_t magic_;
  const std::shared_ptr<Session> session_;
  common::Clock& clock_;
};

}  // namespace tarvel::relay
