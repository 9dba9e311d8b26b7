#pragma once
// PeerOutbox: what this node owes one peer, and the one writer that pays it. Every frame to the
// peer is queued here and written by run(), the connection's only writer, in the order queued,
// each queued unit with one write. A thread that queues never waits for the peer to read: two
// nodes that owe each other more than their sockets buffer both go on reading, so both drain.
// A unit is read-only and may be shared: a frame the node sends to many peers is built once and
// queued, the same bytes, on each of their outboxes, held until the last of them has written it.
// What a peer is owed counts every unit queued for it whole, shared or not.
//
// The peer's requests ("getdata" items, and "getheaders" or "getblocks" locators) are recorded
// here too and answered in the order received, each answer built whole by the answerer, the next
// one only while less than `answer_limit` bytes are unwritten: whichever thread finds room builds
// it, the reader as it records requests or the writer as its writes make room, so a peer waiting
// for what it asked is served at the pace it reads, without sending anything more. Answers gather
// into one write until kAnswersPerWrite bytes have gathered. A peer is so owed at most answer_limit
// and one answer, besides the frames the node sends it on its own. At most `most_requests` items
// wait; one beyond is dropped unanswered, as a request for an unknown block is. Of the locators,
// only the newest of each kind waits: a newer locator makes an older one moot.
//
// The outbox ends for good when it is closed, when a write fails, or when the peer falls too far
// behind: owed more than `most_owed` bytes, or owed bytes of which the connection took none for
// `stall_limit` (watch_stall, on the clock). Ending on its own it closes the connection, so the
// reader stops, and failure() says why. Once ended, nothing more is written or answered and every
// push fails with kClosedError.
//
// Threading: every method may be called from any thread, run() on one thread at a time. The
// outbox's lock is a leaf: it is never held across a write, an answer being built, or a call
// that closes the connection. The answerer is called without it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tarvel/p2p/conn.h"
#include "tarvel/p2p/messages.h"

namespace tarvel::p2p {

// How many bytes of answers gather before they are written: a peer that asks for a window of
// blocks is woken once for many of them, not per frame.
inline constexpr std::size_t kAnswersPerWrite = 256 * 1024;

// Bytes queued for a peer: whole frames, read-only, shared by every outbox they are queued on.
using SharedBytes = std::shared_ptr<const common::Bytes>;

// A "getheaders" or "getblocks" as it waits for its answer.
struct LocatorAsk {
  enum class Kind : std::uint8_t { headers, blocks };
  Kind kind = Kind::headers;
  std::vector<Hash> locators{};
  bool operator==(const LocatorAsk&) const = default;
};
// A request the outbox answers as room comes.
using PeerRequest = std::variant<InvVector, LocatorAsk>;

class PeerOutbox {
 public:
  struct Limits {
    std::uint64_t answer_limit = 4 * 1024 * 1024;             // requests are answered while less is unwritten
    std::uint64_t most_owed = 64 * 1024 * 1024;               // beyond: the peer is dropped
    common::Duration stall_limit = std::chrono::minutes(10);  // owed and nothing taken: dropped
    std::size_t most_requests = kMaxInvItems;                 // items recorded, waiting
  };
  // Appends the frames answering one request to `out`; nothing for one it cannot answer.
  using Answerer = std::function<void(const PeerRequest& request, common::Bytes& out)>;
  // Why an outbox ended on its own.
  struct Failure {
    enum class Kind { write_stalled, write_failed };
    Kind kind = Kind::write_stalled;
    std::uint64_t owed = 0;  // write_stalled: the bytes owed when the peer was dropped
    std::string error{};     // write_failed: the write's error text
    // The connection's close reason: "write_stalled owed=<bytes>" or "write_err:<error>".
    std::string reason() const;
  };

  // REQUIRES: `clock` outlives the outbox; `answerer` may be called on any thread that queues or
  // writes, until the outbox has ended.
  PeerOutbox(std::shared_ptr<Conn> conn, common::Clock& clock, Limits limits, Answerer answerer);
  PeerOutbox(const PeerOutbox&) = delete;
  PeerOutbox& operator=(const PeerOutbox&) = delete;

  // Queues `frames` (whole frames, written with one write) and returns: kClosedError once the
  // outbox has ended, which it does here when the peer would be owed more than most_owed. The
  // shared form queues bytes other outboxes may hold too. REQUIRES: `frames` is not null.
  common::Status push(common::Bytes frames);
  common::Status push(SharedBytes frames);
  // Records requests, dropping those beyond most_requests waiting, and answers as many as there is
  // room for now. Returns how many were dropped. Nothing is recorded once the outbox has ended.
  std::size_t request(std::span<const InvVector> items);
  // Records a locator request in the place of the one of its kind still waiting, if any (its
  // answer would be stale), and answers as many requests as there is room for now.
  void request(LocatorAsk locator);

  // The writer: writes what is queued, in order, and answers waiting requests as room comes, until
  // the outbox ends or `stop` is requested.
  void run(std::stop_token stop);
  // Ends the outbox: what is queued or waiting is dropped and the writer returns once its current
  // write does. The connection is left to the caller. Safe to call more than once.
  void close();

  // Blocks until less than answer_limit is unwritten: true then; false when the outbox ended or
  // `stop` was requested first.
  bool wait_for_room(std::stop_token stop);
  // Blocks until nothing is owed and no request waits: true then; false when the outbox ended or
  // `stop` was requested first.
  bool wait_drained(std::stop_token stop);

  // At `now`: when the peer has taken nothing of what it is owed for stall_limit, the outbox ends
  // (write_stalled) and closes the connection. Otherwise the time at which that would be so if the
  // peer took nothing meanwhile; nullopt when nothing is owed or the outbox has ended.
  std::optional<common::Clock::SteadyTime> watch_stall(common::Clock::SteadyTime now);

  // Bytes queued and not yet written, the write under way included.
  std::uint64_t owed() const;
  // Why the outbox ended on its own; nullopt while open or when it was closed.
  std::optional<Failure> failure() const;

 private:
  // What the connection has taken: the bytes of finished writes and what the transport counts.
  std::uint64_t progress_locked() const REQUIRES(mu_);
  // Queues a unit. False, and the outbox ended, when the peer would be owed more than most_owed;
  // the caller then closes the connection.
  bool enqueue_locked(SharedBytes unit) REQUIRES(mu_);
  // Drops what is queued or waiting; `failure` says why when the outbox ended on its own.
  void end_locked(std::optional<Failure> failure) REQUIRES(mu_);
  // Builds answers while there is room, then hands the rest to whichever thread finds room next.
  void serve();
  // Blocks until `ready` holds (asked under the lock), the outbox ends or `stop` is requested:
  // whether `ready` held.
  template <typename Ready>
  bool wait_until(std::stop_token stop, Ready ready);

  const std::shared_ptr<Conn> conn_;
  common::Clock& clock_;
  const Limits limits_;
  const Answerer answerer_;

  mutable common::Mutex mu_;
  common::CondVar changed_;  // a write finished, something was queued, or the outbox ended
  std::deque<SharedBytes> units_ GUARDED_BY(mu_);
  std::uint64_t writing_ GUARDED_BY(mu_) = 0;  // the bytes of the write under way
  std::uint64_t owed_ GUARDED_BY(mu_) = 0;     // the bytes of units_, and writing_
  std::uint64_t written_ GUARDED_BY(mu_) = 0;  // the bytes of finished writes
  std::deque<PeerRequest> requests_ GUARDED_BY(mu_);
  // Whether a locator of each kind (LocatorAsk::Kind) waits in requests_: at most one does.
  bool locator_waiting_[2] GUARDED_BY(mu_) = {false, false};
  bool serving_ GUARDED_BY(mu_) = false;  // a thread is building answers
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<Failure> failure_ GUARDED_BY(mu_);
  // The progress last seen and since when: the stall limit runs from there while bytes are owed.
  std::uint64_t seen_progress_ GUARDED_BY(mu_) = 0;
  common::Clock::SteadyTime seen_since_ GUARDED_BY(mu_){};
};

}  // namespace tarvel::p2p
