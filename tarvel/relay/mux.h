#pragma once
// The stream multiplexer: one WebSocket connection between a node and a gateway carries many
// independent byte streams and a control channel. A Session on each end frames outgoing data,
// reads incoming frames on one task of its own, hands control messages to whoever waits for them,
// and turns every stream into a connection (Stream) that peer-to-peer code reads and writes like
// TCP. The dialling side opens odd stream ids (1, 3, 5, ...), the gateway side even ones.
//
// Frame (the payload of exactly one binary WebSocket frame; integers little-endian):
//   type u8 | stream id u32 (0: control channel) | payload length u32 | payload
// A frame shorter than 9 bytes, or whose length field exceeds the bytes that follow, is ignored;
// bytes beyond the length are ignored. Opening a stream sends nothing: the peer learns of it from
// the first frame that carries its id. There is no flow control: received bytes wait in the
// stream until read, within the bounds of SessionLimits.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/net.h"
#include "tarvel/relay/websocket.h"

namespace tarvel::relay {

enum FrameType : std::uint8_t {
  kFrameHello = 1,               // control: a node's hello
  kFrameDirectoryRequest = 16,   // control: empty payload
  kFrameDirectoryResponse = 17,  // control
  kFramePing = 18,               // control: the node's clock, 8 bytes
  kFramePong = 19,               // control: the ping's payload echoed
  kFrameStatus = 0x21,           // stream: status record, delivered in-band
  kFramePreamble = 0x22,         // stream: preamble record, delivered in-band
  kFrameData = 0x30,             // stream: data
  kFrameClose = 0x31,            // stream: the sender will send no more
};

inline constexpr std::size_t kMuxHeaderBytes = 9;
inline constexpr std::size_t kMaxMuxPayload = kMaxWebSocketPayload - kMuxHeaderBytes;
// Writes go out in data frames of at most this many bytes.
inline constexpr std::size_t kStreamWritePiece = 65536;
// Streams the peer opened that wait for accept().
inline constexpr std::size_t kAcceptQueueCapacity = 32;
inline constexpr common::Duration kDefaultControlTimeout = std::chrono::seconds(5);

// Bounds on what a peer can make this side hold. A stream whose unread bytes would pass either
// byte bound is closed (its unread bytes dropped, a close frame sent); a stream the peer opens
// while `max_streams` are open, or while the accept queue is full, is refused with a close frame.
struct SessionLimits {
  // Twice the largest peer-to-peer frame, so a busy honest reader is never cut.
  std::size_t max_unread_per_stream = 32 * 1024 * 1024;
  std::size_t max_unread_per_session = 256 * 1024 * 1024;
  std::size_t max_streams = 256;
};

// The session ended while a control wait ran ("relay: session closed").
inline constexpr common::Sentinel kSessionClosedError{"relay: session closed"};

class Session;

// The one waiter for a control type: the payload when it came, or the session's end. Once its wait
// has a deadline, a payload arriving at or after it is dropped: the session's clock, not which
// thread runs first, decides whether a message came in time.
struct ControlWaiter {
  std::optional<common::Bytes> payload;               // guarded by the session's control mutex
  bool session_ended = false;                         // guarded by the session's control mutex
  std::optional<common::Clock::SteadyTime> deadline;  // guarded by the session's control mutex
  std::stop_source wake;
};

// One registered wait for the next control message of one type (see Session::expect_control).
class ControlWait {
 public:
  // The message's payload, once; errors: "relay: control timeout" after `timeout` (<= 0: 5 s)
  // on the session's clock, kSessionClosedError when the session ends first.
  common::Result<common::Bytes> wait(common::Duration timeout);

 private:
  friend class Session;
  ControlWait(std::shared_ptr<Session> session, std::uint8_t type, std::shared_ptr<ControlWaiter> waiter)
      : session_(std::move(session)), type_(type), waiter_(std::move(waiter)) {}
  std::shared_ptr<Session> session_;
  std::uint8_t type_;
  std::shared_ptr<ControlWaiter> waiter_;
};

// One multiplexed stream, used like a connection. Reads never time out.
//
// Threading: as common::net::Conn; the session's read loop delivers into it concurrently.
class Stream final : public common::net::Conn {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, bool session_ended);

  std::uint32_t id() const { return id_; }

  // Buffered bytes first, in arrival order; kEndOfStreamError once the buffer is empty and either
  // side closed the stream or the session ended.
  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  common::Status read_full(std::span<std::uint8_t> out) override;
  // Sends in data frames of at most kStreamWritePiece bytes; one write's pieces never interleave
  // with another write's on this stream. Fails with kClosedConnectionError after close() (nothing
  // sent), or with the connection's error. A close by the peer does not stop writing.
  common::Status write_all(std::span<const common::ByteSpan> pieces) override;
  using common::net::Conn::write_all;
  // Marks the stream closed, sends one close frame, leaves the session's table and wakes a
  // waiting reader. Buffered bytes can still be read. Idempotent.
  void close() override;
  std::string remote_address() const override { return "relay"; }
  std::string local_address() const override { return "relay"; }

 private:
  friend class Session;

  enum class Push { accepted, dropped, over_limit };
  // The read loop's deliveries. Nothing is taken after the peer's close frame.
  Push push(common::ByteSpan payload);
  Push push_record(std::uint8_t type, common::ByteSpan payload);
  void remote_close();
  void session_ended();
  // Drops the unread bytes and closes: the stream passed a bound.
  void reset();
  // Appends `pieces` to the buffer and signals a reader, unless the peer closed the stream.
  Push append(std::initializer_list<common::ByteSpan> pieces);

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;

  std::mutex read_mutex_;
  std::condition_variable readable_;
  std::deque<common::Bytes> unread_;  // guarded by read_mutex_
  std::size_t unread_offset_ = 0;     // guarded by read_mutex_: bytes of the front chunk taken
  std::size_t unread_bytes_ = 0;      // guarded by read_mutex_
  bool closed_ = false;               // guarded by read_mutex_: closed by this side
  bool remote_closed_ = false;        // guarded by read_mutex_
  bool session_ended_ = false;        // guarded by read_mutex_

  std::mutex write_mutex_;  // one write() at a time
};

// One end of a multiplexed WebSocket connection.
//
// Lifecycle: begin_reading() (or start(), which creates and begins) runs the read loop on a thread
// of its own, which keeps the session alive until the connection ends; the session ends at the
// first of the peer closing the connection, a read failure, or close(). The end closes the
// connection, wakes every blocked stream reader and accept(), and ends every control wait. Owners
// call close() when done. A control message that nobody waits for is dropped, so a waiter for a
// message the peer sends at once (the hello) is registered between create() and begin_reading().
//
// Threading: every method may be called from any thread. Locks: mutex_ (ids, streams, accept
// queue), control_mutex_ (control waiters) and each stream's locks; no two are ever held at once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `clock` times control waits. REQUIRES: `clock` outlives the session.
  static std::shared_ptr<Session> create(std::unique_ptr<WSConn> ws, bool is_client,
                                         common::Clock& clock = common::real_clock(), SessionLimits limits = {});
  // Starts the read loop. Once.
  void begin_reading();
  static std::shared_ptr<Session> start(std::unique_ptr<WSConn> ws, bool is_client,
                                        common::Clock& clock = common::real_clock(), SessionLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session. Idempotent.
  void close();
  bool ended() const;

  // A new stream with the next id of this side's parity. After the end the stream reads end of
  // stream at once and writes fail.
  std::shared_ptr<Stream> open();

  // Waits for a stream the peer opened; kEndOfStreamError once the session ended.
  common::Result<std::shared_ptr<Stream>> accept();

  // Writes one frame as one binary WebSocket frame.
  common::Status send(std::uint8_t type, std::uint32_t stream_id, common::ByteSpan payload);

  // One control exchange: registers as the waiter for `answer_type` ("relay: concurrent control
  // request" when one is registered already), sends `request_type` with `payload` on stream 0
  // and waits for the answer as ControlWait::wait does. A failed send is returned.
  common::Result<common::Bytes> request(std::uint8_t request_type, std::uint8_t answer_type,
                                        common::ByteSpan payload, common::Duration timeout);
  // Registers now as the one waiter for the next control message of `type` ("relay: concurrent
  // control wait" when there is one; kSessionClosedError after the end).
  common::Result<ControlWait> expect_control(std::uint8_t type);
  // expect_control(type), then wait(timeout).
  common::Result<common::Bytes> wait_control(std::uint8_t type, common::Duration timeout);

  WSConn& ws() { return *ws_; }
  bool is_client() const { return is_client_; }

 private:
  friend class Stream;
  friend class ControlWait;

  Session(std::unique_ptr<WSConn> ws, bool is_client, common::Clock& clock, SessionLimits limits);

  void read_loop();
  void deliver(std::uint8_t type, std::uint32_t id, common::ByteSpan payload);
  void dispatch_control(std::uint8_t type, common::ByteSpan payload);
  common::Result<ControlWait> register_waiter(std::uint8_t type, std::string_view busy_error);
  // Takes `waiter` out of the table when it is still the one registered for `type`.
  void unregister_waiter(std::uint8_t type, const std::shared_ptr<ControlWaiter>& waiter);
  void end();
  // Takes `stream` out of the table when it is still the one under its id.
  void forget(const Stream& stream);

  const std::unique_ptr<WSConn> ws_;
  const bool is_client_;
  common::Clock& clock_;
  const SessionLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable acceptable_;
  std::uint32_t next_id_;                                    // guarded by mutex_
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by mutex_
  std::deque<std::shared_ptr<Stream>> accept_queue_;         // guarded by mutex_
  bool ended_ = false;                                       // guarded by mutex_

  std::mutex control_mutex_;
  std::map<std::uint8_t, std::shared_ptr<ControlWaiter>> control_waiters_;  // guarded by control_mutex_
  bool control_ended_ = false;                                              // guarded by control_mutex_

  // Bytes received and not yet read, over all streams.
  std::atomic<std::size_t> unread_total_ = 0;
  std::once_flag end_once_;
  std::once_flag begin_once_;
  std::thread loop_;
};

// A connection with fixed address texts: relay peers carry "relay:" and the source's node id as
// their remote address. Everything else goes to the wrapped connection.
class NamedConn final : public common::net::Conn {
 public:
  NamedConn(std::shared_ptr<common::net::Conn> inner, std::string remote, std::string local)
      : inner_(std::move(inner)), remote_(std::move(remote)), local_(std::move(local)) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override { return inner_->read_some(out); }
  common::Status read_full(std::span<std::uint8_t> out) override { return inner_->read_full(out); }
  common::Status write_all(std::span<const common::ByteSpan> pieces) override { return inner_->write_all(pieces); }
  using common::net::Conn::write_all;
  void close() override { inner_->close(); }
  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return local_; }

 private:
  std::shared_ptr<common::net::Conn> inner_;
  std::string remote_;
  std::string local_;
};

}  // namespace tarvel::relay
