#pragma once
// Test-only: a node over a chain of easy blocks in a fresh store, and one over a chain of ring
// payload blocks, with their events and log captured and their time on a fake clock; frames as a
// peer speaks them; and loopback socket pairs whose near end a test hands to Node::handle_conn.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock_test_support.h"
#include "common/mutex.h"
#include "common/net_addr.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_address.h"
#include "tarvel/p2p/tcp.h"
#include "tarvel/p2p/version_message.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::p2p::testing {

// Lines of one sink, with a wait for a line that contains a text (no polling, no sleeping). A line
// wakes a waiter only when it contains the text waited for: the thread that logs pays for every
// wake-up, and a benchmark that waits for its last line must not slow the node it measures.
class Lines {
 public:
  // With a clock, each line is kept with the clock's monotonic time when it was written.
  explicit Lines(const common::Clock* clock = nullptr) : clock_(clock) {}

  common::LogSink sink() {
    return [this](std::string_view line) {
      common::MutexLock lock(mu_);
      if (clock_ != nullptr) times_.push_back(clock_->steady_now());
      const std::string& added =
          lines_.emplace_back(line.substr(0, line.ends_with('\n') ? line.size() - 1 : line.size()));
      const auto in_added = [&](const std::string& part) { return added.find(part) != std::string::npos; };
      if (std::ranges::any_of(awaited_, in_added)) changed_.notify_all();
    };
  }
  std::vector<std::string> all() const {
    common::MutexLock lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> found;
    for (auto& line : all()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // The times of the lines that contain `part`. REQUIRES: made with a clock.
  std::vector<common::Clock::SteadyTime> times_of(std::string_view part) const {
    common::MutexLock lock(mu_);
    std::vector<common::Clock::SteadyTime> times;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) times.push_back(times_[i]);
    }
    return times;
  }
  // Blocks until a line contains `part`; returns that line.
  std::string wait_for(std::string_view part) const { return wait_for(part, 1).front(); }
  // Blocks until `count` lines contain `part`; returns the first `count` of them. A line that does
  // not come within kPatience fails the test and is returned empty, so a test whose subject never
  // writes it ends instead of hanging.
  std::vector<std::string> wait_for(std::string_view part, std::size_t count) const {
    common::MutexLock lock(mu_);
    const auto awaited = awaited_.emplace(part);
    std::vector<std::string> found;
    std::size_t scanned = 0;
    const bool seen = changed_.wait_for(lock, common::testing::kPatience, [&]() REQUIRES(mu_) {
      for (; scanned < lines_.size() && found.size() < count; ++scanned) {
        if (lines_[scanned].find(part) != std::string::npos) found.push_back(lines_[scanned]);
      }
      return found.size() == count;
    });
    awaited_.erase(awaited);
    if (!seen) {
      ADD_FAILURE() << found.size() << " of " << count << " lines containing \"" << part << "\" came";
      found.resize(count);
    }
    return found;
  }

 private:
  const common::Clock* const clock_;
  mutable common::Mutex mu_;
  mutable common::CondVar changed_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<common::Clock::SteadyTime> times_ GUARDED_BY(mu_);  // with a clock, one per line
  mutable std::multiset<std::string> awaited_ GUARDED_BY(mu_);  // the parts waited for
};

// A TCP connection over 127.0.0.1: `near` for the node, `far` for the test acting as the peer.
struct SocketPair {
  std::shared_ptr<Conn> near;
  std::shared_ptr<Conn> far;
};
inline SocketPair socket_pair() {
  auto listener = TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(listener);
  auto far = dial_tcp((*listener)->address(), std::chrono::seconds(5));
  EXPECT_TRUE(far);
  auto near = (*listener)->accept();
  EXPECT_TRUE(near);
  return {*near, *far};
}

// A connection that reports another remote address than its own: a dialled candidate, a relay stream.
class RenamedConn final : public Conn {
 public:
  RenamedConn(std::shared_ptr<Conn> inner, std::string remote) : inner_(std::move(inner)), remote_(std::move(remote)) {}
  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override { return inner_->read_some(out); }
  common::Status write(common::ByteSpan data) override { return inner_->write(data); }
  common::Status write_parts(std::span<const common::ByteSpan> parts) override { return inner_->write_parts(parts); }
  void close() override { inner_->close(); }
  std::uint64_t bytes_accepted() const override { return inner_->bytes_accepted(); }
  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return inner_->local_address(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::string remote_;
};

// A connection whose reader a test follows. The command loop reads again only once it has handled
// every frame read so far (the frame reader hands out what it buffered before it reads), so a read
// that begins after a frame's last byte arrived shows that frame handled. A test waits for the n-th
// frame of a command to be handled, and may hold the reader there until it lets it go (or the
// connection is closed).
class WatchedConn final : public Conn {
 public:
  explicit WatchedConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    {
      common::MutexLock lock(mu_);
      count_handled();
      changed_.notify_all();
      changed_.wait(lock, [&]() REQUIRES(mu_) { return !holding(); });
    }
    auto n = inner_->read_some(out);
    if (n) {
      common::MutexLock lock(mu_);
      received_.insert(received_.end(), out.begin(), out.begin() + std::ptrdiff_t(*n));
    }
    return n;
  }
  common::Status write(common::ByteSpan data) override { return inner_->write(data); }
  common::Status write_parts(std::span<const common::ByteSpan> parts) override { return inner_->write_parts(parts); }
  void close() override {
    release();
    inner_->close();
  }
  std::uint64_t bytes_accepted() const override { return inner_->bytes_accepted(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

  // Blocks until `count` frames of `command` have been handled; after kPatience without them, fails
  // the test and returns.
  void wait_handled(std::string_view command, std::size_t count = 1) {
    common::MutexLock lock(mu_);
    if (!changed_.wait_for(lock, common::testing::kPatience,
                           [&]() REQUIRES(mu_) { return handled(command) >= count; })) {
      ADD_FAILURE() << handled(command) << " of " << count << " \"" << command << "\" frames handled";
    }
  }
  // From now on the reader stops once `count` frames of `command` are handled, until release().
  void hold_after(std::string_view command, std::size_t count = 1) {
    common::MutexLock lock(mu_);
    hold_.emplace(std::string(command), count);
  }
  void release() {
    common::MutexLock lock(mu_);
    hold_.reset();
    changed_.notify_all();
  }

 private:
  // Names the frames received whole since the last count: each of them has been handled.
  void count_handled() REQUIRES(mu_) {
    while (received_.size() - parsed_ >= kFrameHeaderSize) {
      const std::uint8_t* header = received_.data() + parsed_;
      const std::uint32_t length = std::uint32_t(header[16]) | std::uint32_t(header[17]) << 8 |
                                   std::uint32_t(header[18]) << 16 | std::uint32_t(header[19]) << 24;
      if (received_.size() - parsed_ < kFrameHeaderSize + length) break;
      std::string name(reinterpret_cast<const char*>(header + 4), kCommandSize);
      name.erase(name.find_last_not_of('\0') + 1);
      ++handled_[name];
      parsed_ += kFrameHeaderSize + length;
    }
  }
  std::size_t handled(std::string_view command) const REQUIRES(mu_) {
    const auto found = handled_.find(std::string(command));
    return found == handled_.end() ? 0 : found->second;
  }
  bool holding() const REQUIRES(mu_) { return hold_ && handled(hold_->first) >= hold_->second; }

  std::shared_ptr<Conn> inner_;
  common::Mutex mu_;
  common::CondVar changed_;
  common::Bytes received_ GUARDED_BY(mu_);
  std::size_t parsed_ GUARDED_BY(mu_) = 0;  // the bytes of received_ counted as whole frames
  std::map<std::string, std::size_t> handled_ GUARDED_BY(mu_);
  std::optional<std::pair<std::string, std::size_t>> hold_ GUARDED_BY(mu_);
};

// A connection whose writes a test holds, as a peer that does not read holds a sender whose socket
// is full: from hold() on, a write waits before any of it reaches the inner connection, until
// release() or close() (which fails it); let_through() lets that many more bytes pass first, as
// a peer that reads a little. The test sees what a held write carries, and where those bytes lie.
class HeldConn final : public Conn {
 public:
  explicit HeldConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override { return inner_->read_some(out); }
  common::Status write(common::ByteSpan data) override { return write_parts({&data, 1}); }
  common::Status write_parts(std::span<const common::ByteSpan> parts) override {
    std::vector<common::ByteSpan> rest(parts.begin(), parts.end());
    bool shown = false;  // the write is the one held_ shows
    while (!rest.empty()) {
      std::vector<common::ByteSpan> passing;
      {
        common::MutexLock lock(mu_);
        if (closed_) return common::fail(kClosedError);
        if (holding_ && let_through_ == 0) {
          if (!shown) {
            held_.clear();
            for (const common::ByteSpan part : parts) held_.insert(held_.end(), part.begin(), part.end());
            held_at_ = parts.front().data();
            shown = true;
          }
          waiting_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&]() REQUIRES(mu_) { return !holding_ || closed_ || let_through_ > 0; });
          waiting_ = false;
          continue;
        }
        passing = std::move(rest);
        rest = split_after(passing, holding_ ? let_through_ : ~std::uint64_t{0});
        if (holding_) let_through_ -= size_of(passing);
      }
      if (auto written = inner_->write_parts(passing); !written) return written;
    }
    return {};
  }
  void close() override {
    {
      common::MutexLock lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    inner_->close();
  }
  std::uint64_t bytes_accepted() const override { return inner_->bytes_accepted(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

  void hold() {
    common::MutexLock lock(mu_);
    holding_ = true;
    let_through_ = 0;
  }
  // While held, `bytes` more pass before a write waits again.
  void let_through(std::uint64_t bytes) {
    common::MutexLock lock(mu_);
    let_through_ += bytes;
    changed_.notify_all();
  }
  void release() {
    common::MutexLock lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // Blocks until a write is held; what it carries. After kPatience without one, fails the test and
  // returns nothing.
  common::Bytes wait_held() {
    common::MutexLock lock(mu_);
    if (!changed_.wait_for(lock, common::testing::kPatience, [&]() REQUIRES(mu_) { return waiting_; })) {
      ADD_FAILURE() << "no write was held";
      return {};
    }
    return held_;
  }
  // Where the bytes of the write held now (or last) lie, as the writer handed them over: two held
  // writes that lie at the same place carry one copy of their bytes.
  const std::uint8_t* held_at() {
    common::MutexLock lock(mu_);
    return held_at_;
  }

 private:
  static std::uint64_t size_of(std::span<const common::ByteSpan> parts) {
    std::uint64_t bytes = 0;
    for (const common::ByteSpan part : parts) bytes += part.size();
    return bytes;
  }
  // Leaves the first `bytes` bytes of `parts` in it; what lies beyond them.
  static std::vector<common::ByteSpan> split_after(std::vector<common::ByteSpan>& parts, std::uint64_t bytes) {
    std::vector<common::ByteSpan> within, beyond;
    for (const common::ByteSpan part : parts) {
      const std::size_t kept = std::size_t(std::min<std::uint64_t>(bytes, part.size()));
      bytes -= kept;
      if (kept > 0) within.push_back(part.first(kept));
      if (kept < part.size()) beyond.push_back(part.subspan(kept));
    }
    parts = std::move(within);
    return beyond;
  }

  std::shared_ptr<Conn> inner_;
  common::Mutex mu_;
  common::CondVar changed_;
  bool holding_ GUARDED_BY(mu_) = false;
  std::uint64_t let_through_ GUARDED_BY(mu_) = 0;  // bytes that pass before a held write waits
  bool waiting_ GUARDED_BY(mu_) = false;           // a write is held now
  bool closed_ GUARDED_BY(mu_) = false;
  common::Bytes held_ GUARDED_BY(mu_);                     // what the write held now, or last, carries
  const std::uint8_t* held_at_ GUARDED_BY(mu_) = nullptr;  // where its first part lies
};

// Releases a HeldConn's writes on every way out of a scope, a failed assertion included, so that
// the node's writer and what waits for it end.
struct ReleaseOnExit {
  HeldConn& conn;
  ~ReleaseOnExit() { conn.release(); }
};

// Closes a connection on every way out of a scope, a failed assertion included: a write that waits
// on it fails, so whoever is in one (a writer, or a caller that should not have written) ends.
struct CloseOnExit {
  Conn& conn;
  ~CloseOnExit() { conn.close(); }
};

// A read of the test's end of a connection that ends within kPatience: then the connection is
// closed, which ends the read, and the test fails. The connection is of no more use after that.
class PatientRead {
 public:
  explicit PatientRead(Conn& conn) : conn_(conn), patience_([&conn] { conn.close(); }) {}
  common::Result<Frame> frame() {
    auto frame = read_frame_capped(conn_, 0);
    if (!frame && ran_out()) return common::fail("nothing came within {} minutes", common::testing::kPatience.count());
    return frame;
  }
  bool ran_out() const { return patience_.fired(); }

 private:
  Conn& conn_;
  common::testing::PatienceStop patience_;
};

// Frames the node writes to the test's end of a connection, up to and with the `count`th `command`.
inline std::vector<Frame> read_until(Conn& conn, std::string_view command, std::size_t count = 1) {
  PatientRead read(conn);
  std::vector<Frame> frames;
  while (count > 0) {
    auto frame = read.frame();
    if (!frame) {
      ADD_FAILURE() << "waiting for " << command << ": " << frame.error().message();
      break;
    }
    if (frame->command_text() == command) --count;
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Waits until the node owes the peer of `remote` nothing: every frame queued for it has been
// written (the peer's writer is a thread of its own). False after kPatience.
inline bool drained(const Node& node, std::string_view remote) {
  return common::testing::eventually([&] { return node.owed_to(remote) == 0; });
}

// Registers a connected peer whose handshake has completed: one that broadcasts reach.
inline void register_ready_peer(Node& node, const std::string& remote, std::shared_ptr<Conn> conn, bool inbound,
                                std::shared_ptr<PeerPolicy> policy = nullptr) {
  ASSERT_TRUE(node.register_peer(remote, conn, inbound, std::move(policy)));
  node.mark_handshake_done(remote, conn.get());
}

// Runs `node.handle_conn(conn, inbound)` on a thread of its own that ends on every path out of the
// test, a failed ASSERT_* included: the thread's stop, which destroying it requests, closes `conn`,
// which ends handle_conn.
inline std::jthread serve(Node& node, std::shared_ptr<Conn> conn, bool inbound) {
  return std::jthread([&node, conn = std::move(conn), inbound](std::stop_token stop) {
    std::stop_callback closing(stop, [&conn] { conn->close(); });
    node.handle_conn(conn, inbound);
  });
}

// Runs `from`'s outbound side of a TCP connection to `to`'s listener on a thread of its own (serve).
inline std::jthread dial(Node& from, Node& to) {
  return serve(from, dial_tcp(*to.listen_address(), std::chrono::seconds(5)).value(), /*inbound=*/false);
}

// One frame as it travels.
inline common::Bytes framed(std::uint32_t magic, std::string_view command, common::ByteSpan payload = {}) {
  ScriptedConn sink;
  EXPECT_TRUE(write_frame(sink, magic, command, payload));
  return sink.written();
}

inline common::Bytes concat(std::initializer_list<common::Bytes> parts) {
  common::Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A version payload of `size` bytes (22, 26, 30 or 58) with the given fields.
inline common::Bytes version_payload(std::size_t size, std::uint32_t protocol, std::uint32_t tag,
                                     const hash::Hash& genesis) {
  common::ByteWriter out;
  out.u32le(protocol).bytes(common::Bytes(16, 0)).u16le(28444).u32le(tag).bytes(genesis);
  common::Bytes bytes = out.take();
  bytes.resize(size);
  return bytes;
}

// Dials loopback addresses only and resolves no name: a test node never reaches off the machine.
inline common::Result<std::shared_ptr<Conn>> loopback_only_dial(std::string_view address,
                                                                std::chrono::milliseconds timeout) {
  const auto split = common::net::split_host_port(address);
  const auto ip = split ? common::net::IpAddress::parse(split->host) : std::nullopt;
  if (!ip || !ip->is_loopback()) return common::fail("test dial refused: {} is not loopback", address);
  return dial_tcp(address, timeout);
}
inline common::Result<std::vector<common::net::IpAddress>> no_names(std::string_view host) {
  return common::fail("test resolver: {} unknown", host);
}

// What a test node reaches: its fake clock, its lines captured, no interface address, loopback
// dials only and no name resolved.
inline NodeEnv test_env(common::FakeClock& clock, Lines& events, Lines& log) {
  NodeEnv env;
  env.clock = &clock;
  env.events = events.sink();
  env.log = log.sink();
  env.interfaces = [] { return common::Result<std::vector<common::net::IpAddress>>(std::vector<common::net::IpAddress>{}); };
  env.dial = loopback_only_dial;
  env.resolve = no_names;
  return env;
}

// The test chains' blocks are dated after the fake clock's default start: a node that judges
// received blocks moves its wall clock past them, so that none lies beyond the allowed drift.
inline constexpr std::int64_t kWallAfterTheChains = 1'800'000'000;
inline void past_the_chain(common::FakeClock& clock) { clock.set_wall(common::Time::from_unix(kWallAfterTheChains)); }

// A node over a canonical chain of `blocks` easy blocks (heights 0 .. blocks-1), in a store of the
// chosen back end, its chain reorganising at most `reorg_limit` blocks (nullopt: the parameters').
class NodeHarness {
 public:
  explicit NodeHarness(std::size_t blocks = 1, std::vector<std::string> seeds = {},
                       store::testing::StoreChoice store = {}, std::optional<std::int64_t> reorg_limit = std::nullopt)
      : factory_(chain::testing::easy_params()),
        params_(factory_.params()),
        db_(store::testing::open_faulty_store(dir_.path(), store_faults_, &store_backend_, store)) {
    params_.seeds.clear();
    params_.dns_seeds.clear();
    if (reorg_limit) params_.max_reorg_depth = *reorg_limit;
    chain_blocks = factory_.chain(blocks);
    chain::testing::store_canonical_chain(db_, chain_blocks);
    chain_ = chain::Chain::open(db_, params_).value();
    services.db = &db_;
    services.chain = chain_.get();
    seeds_ = std::move(seeds);
  }

  // Made at the first call, from whichever thread makes it: a connection's thread and the test's
  // own may both be first (two nodes made at once would leave one stopped and freed under the other).
  Node& node() {
    std::call_once(node_made_, [this] {
      NodeEnv env = test_env(clock, events, log);
      env.dial = dial;
      env.resolve = resolve;
      node_ = std::make_unique<Node>(params_, services, listen, "", 8, seeds_, env);
    });
    return *node_;
  }

  common::Bytes frame(std::string_view command, common::ByteSpan payload = {}) const {
    return framed(params_.magic, command, payload);
  }
  common::Bytes good_version(std::uint32_t protocol = kProtocolVersion) const {
    return version_payload(kVersionPayloadSize, protocol, chain_id_tag(params_.chain_id), *own_genesis(params_));
  }
  // The peer's side of a completed handshake with an inbound node: its version, then its verack.
  common::Bytes handshake() const { return concat({frame(cmd::kVersion, good_version()), frame(cmd::kVerack)}); }

  params::ChainParams& params() { return params_; }
  chain::Chain& chain() { return *chain_; }
  chain::testing::BlockFactory& factory() { return factory_; }
  store::DB& db() { return db_; }
  // The store refuses its next write (only that one), as a full disk would.
  void refuse_next_write() { store_faults_.refuse_at = store_backend_->writes(); }
  // The store's back end, for faults of a chosen kind.
  store::testing::FaultyBackend& store_backend() { return *store_backend_; }

  common::FakeClock clock;
  Lines events;
  Lines log;
  NodeServices services;
  std::string listen;
  Dialer dial = loopback_only_dial;  // set before node()
  HostResolver resolve = no_names;
  std::vector<wire::BlockV1> chain_blocks;

 private:
  chain::testing::BlockFactory factory_;
  params::ChainParams params_;
  common::testing::TempDir dir_;
  store::testing::WriteFaults store_faults_;
  store::testing::FaultyBackend* store_backend_ = nullptr;
  store::DB db_;
  std::unique_ptr<chain::Chain> chain_;
  std::vector<std::string> seeds_;
  std::once_flag node_made_;
  std::unique_ptr<Node> node_;  // set once, under node_made_
};

inline constexpr std::string_view kRemote = "198.51.100.7:28444";

// Runs a scripted peer (its frames, then the end of the stream) through handle_conn on this thread.
struct Scripted {
  std::shared_ptr<testing::ScriptedConn> conn;
  // Frames the node wrote, by command.
  std::vector<Frame> sent() const {
    testing::ScriptedConn replay(conn->written());
    std::vector<Frame> frames;
    while (auto frame = read_frame_capped(replay, 0)) frames.push_back(std::move(*frame));
    return frames;
  }
  std::vector<std::string> sent_commands() const {
    std::vector<std::string> names;
    for (const auto& frame : sent()) names.emplace_back(frame.command_text());
    return names;
  }
  std::vector<Frame> sent(std::string_view command) const {
    std::vector<Frame> frames;
    for (auto& frame : sent()) {
      if (frame.command_text() == command) frames.push_back(std::move(frame));
    }
    return frames;
  }
};

// The items of the "getdata" frames among `frames`, in order.
inline std::vector<InvVector> getdata_items(const std::vector<Frame>& frames) {
  std::vector<InvVector> items;
  for (const Frame& frame : frames) {
    if (frame.command_text() != cmd::kGetData) continue;
    const auto decoded = decode_inv(frame.payload).value();
    items.insert(items.end(), decoded.begin(), decoded.end());
  }
  return items;
}

// The items of the "getdata" frames a node writes to the peer's end `far` until it next writes
// `command`, or the connection ends.
inline std::vector<InvVector> asked_until(Conn& far, std::string_view command) {
  PatientRead read(far);
  std::vector<Frame> frames;
  for (auto frame = read.frame(); frame && frame->command_text() != command; frame = read.frame()) {
    frames.push_back(std::move(*frame));
  }
  EXPECT_FALSE(read.ran_out()) << "waiting for " << command << ": nothing came within kPatience";
  return getdata_items(frames);
}

inline Scripted run_scripted_peer(Node& node, std::shared_ptr<testing::ScriptedConn> conn, bool inbound = true) {
  Scripted scripted{std::move(conn)};
  node.handle_conn(scripted.conn, inbound);
  return scripted;
}
inline Scripted run_scripted(Node& node, common::Bytes input, bool inbound = true, std::string remote = std::string(kRemote)) {
  return run_scripted_peer(node, std::make_shared<testing::ScriptedConn>(std::move(input), 1 << 20, std::move(remote)),
                           inbound);
}

// The text after "reason=" up to " banscore=" in the closing line, and the score.
inline std::pair<std::string, std::string> closed(const Lines& events) {
  const auto lines = events.with("peer closed ");
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return {};
  const std::string& line = lines.back();
  const auto reason = line.find(" reason=") + 8;
  const auto score = line.find(" banscore=");
  return {line.substr(reason, score - reason), line.substr(score + 10)};
}

// What a PayloadNode is built with: its store's back end, whether it keeps a ring pool, and its
// seeds (the peers it trusts).
struct PayloadNodeOptions {
  std::string_view backend = "filekv";
  bool ring_pool = false;
  std::vector<std::string> seeds{};
  bool refusable_reads = false;  // a store whose reads a test may refuse (PayloadNode::faults)
};

// A node whose chain carries ring payloads, over a verifier that accepts every artifact, with its
// log lines stamped with its fake clock; with a ring pool, one that runs every check but the
// proof's (every well-shaped transaction whose ring the chain holds passes) and which has no
// parameter set (no activation rules, no fee floor).
struct PayloadNode {
  explicit PayloadNode(const params::ChainParams& chain_params, PayloadNodeOptions options = {})
      : db(options.refusable_reads
               ? store::testing::open_faulty_store(dir.path(), no_write_faults, &faults, {.backend = options.backend})
               : store::testing::open_test_store(dir.path(), options.backend)),
        params(chain_params) {
    params.seeds.clear();
    params.dns_seeds.clear();
    chain = std::make_unique<chain::testing::FakeVerifiedChain>(db, params);
    if (options.ring_pool) {
      pool = std::make_unique<mempool::MempoolV21>(
          mempool::MempoolV21Config{.chain_state = &(*chain)->ring_state(), .checks = &pool_checks, .log = &pool_log});
    }
    node = std::make_unique<Node>(params, NodeServices{.db = &db, .chain = &**chain, .ring_pool = pool.get()},
                                  "127.0.0.1:0", "", 8, std::move(options.seeds), test_env(clock, events, log));
  }
  bool applied(const hash::Hash& block) const {
    return chain::murok_native_block_payload_applied(db, block).value_or(false);
  }
  std::optional<common::Bytes> stored_payload(const hash::Hash& block) const {
    return chain::load_murok_native_block_payload_raw(db, block).value_or(std::nullopt);
  }
  common::Bytes frame(std::string_view command, common::ByteSpan payload = {}) const {
    return framed(params.magic, command, payload);
  }
  common::Bytes handshake() const {
    const common::Bytes version =
        version_payload(kVersionPayloadSize, kProtocolVersion, chain_id_tag(params.chain_id), *own_genesis(params));
    return concat({frame(cmd::kVersion, version), frame(cmd::kVerack)});
  }

  common::testing::TempDir dir;
  const store::testing::WriteFaults no_write_faults;
  store::testing::FaultyBackend* faults = nullptr;  // with refusable_reads
  store::DB db;
  params::ChainParams params;
  std::unique_ptr<chain::testing::FakeVerifiedChain> chain;
  mempool::testing::AcceptingProofChecks pool_checks;
  Lines pool_lines;  // the pool's refusal lines
  common::Logger pool_log{pool_lines.sink()};
  std::unique_ptr<mempool::MempoolV21> pool;  // null unless asked for
  common::FakeClock clock{common::Time::from_unix(kWallAfterTheChains)};
  Lines events{&clock};
  Lines log{&clock};
  std::unique_ptr<Node> node;
};

// A peer over loopback that a test plays: the node's end of the connection is watched (which frames
// it has handled) and its writes can be held, as those to a peer that does not read; the test
// speaks through `far`. The connection ends with the object, on every path.
struct PlayedPeer {
  explicit PlayedPeer(PayloadNode& n) : node(n) {
    auto pair = socket_pair();
    far = pair.far;
    remote = pair.near->remote_address();
    watched = std::make_shared<WatchedConn>(pair.near);
    held = std::make_shared<HeldConn>(watched);
    serving = serve(*n.node, held, /*inbound=*/true);
  }
  // Closes the connection and waits for the node to end it. A connection that still has not ended
  // after kPatience (its teardown waits on what the node owes the peer, say) fails the test and is
  // ended with the node's stop.
  ~PlayedPeer() {
    const common::testing::PatienceStop patience([this] { node.node->stop(); });
    serving.request_stop();
    serving.join();
    EXPECT_FALSE(patience.fired()) << "the connection of " << remote << " outlived its close by kPatience";
  }
  PlayedPeer(const PlayedPeer&) = delete;
  PlayedPeer& operator=(const PlayedPeer&) = delete;

  // Sends `frames`, then waits until the node has handled `count` frames of `command` in all.
  // A write the node does not read within kPatience fails the test, the connection closed.
  void send(const common::Bytes& frames, std::string_view command, std::size_t count = 1) {
    {
      const common::testing::PatienceStop patience([this] { far->close(); });
      ASSERT_TRUE(far->write(frames)) << "sending " << command;
    }
    watched->wait_handled(command, count);
  }
  // The handshake, and what the node says to it, read whole: nothing is left on its way.
  void shake_hands() {
    send(node.handshake(), cmd::kVerack);
    (void)read_until(cmd::kGetHeaders);
  }
  // The frames the node sends, up to and with the `count`th of `command`.
  std::vector<Frame> read_until(std::string_view command, std::size_t count = 1) {
    return testing::read_until(*far, command, count);
  }

  PayloadNode& node;
  std::shared_ptr<Conn> far;
  std::string remote;
  std::shared_ptr<WatchedConn> watched;
  std::shared_ptr<HeldConn> held;
  std::jthread serving;  // its stop closes the connection, which fails a held write
};

// Runs `call` on the test's thread, which must not wait for any of the `held` peers (whose writes
// are held) to read: a frame for a peer is queued, never written by its caller. A call that waits,
// in a write on this thread, is ended once kPatience has passed by closing the held connections,
// which fails that write and every later one (releasing them would not do: a direct write would
// then wait on a socket the test does not read), and the test fails with `what`. Whether `call`
// returned within its patience.
inline bool goes_on(std::string_view what, std::initializer_list<PlayedPeer*> held, const std::function<void()>& call) {
  const common::testing::PatienceStop patience([&held] {
    for (PlayedPeer* peer : held) peer->held->close();
  });
  call();
  EXPECT_FALSE(patience.fired()) << what << " waited for a held peer to read";
  return !patience.fired();
}

}  // namespace tarvel::p2p::testing
