#pragma once
// PayloadFetch: which peers this node asks, and when, for the ring payloads of canonical blocks it
// holds without them. A block and its payload travel as two messages; the chain applies payloads in
// chain order only, so one that does not come holds back every payload above it, and is asked for
// until it comes:
//   - A block that arrives without its payload gives the payload the chance to follow it in the
//     same answer: the first round of requests waits until the sender's next frame has been handled
//     (a live peer polls for headers every 15 s) or its connection has ended (follow_up_done). An
//     ordinary relayed block so costs one transfer.
//   - Then a round every kPayloadAskAgainAfter, doubling up to kPayloadAskAgainAtMost, asks at most
//     kPayloadAsksPerRound peers: those that sent or announced the block (its sources), the one
//     asked longest ago first, or any connected peer when no source is connected.
//   - A source that announces the block again is asked at once (cue).
//   - No peer is asked more than once a kPayloadAskPeerEvery, whatever for: the answer to a
//     replay request is one the node invited, and must stay affordable to the peer.
//   - A new block's announcement to the node's peers may wait with its first round: announced
//     without its payload, the block would be fetched from this node alone, and its payload
//     missed. It goes out with the payload, or once the payload's chance is over.
// The record is bounded: kMaxFetchedPayloads blocks (the lowest kept) with kMaxPayloadSources
// sources each.
//
// The record decides, the node sends: the methods return whom to ask and never write. Threading:
// every method takes the record's own lock, a leaf never held across a write.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::p2p {

inline constexpr common::Duration kPayloadAskAgainAfter = std::chrono::seconds(10);
inline constexpr common::Duration kPayloadAskAgainAtMost = std::chrono::minutes(1);
inline constexpr common::Duration kPayloadAskPeerEvery = std::chrono::seconds(1);
inline constexpr std::size_t kPayloadAsksPerRound = 2;
inline constexpr std::size_t kMaxFetchedPayloads = 64;
inline constexpr std::size_t kMaxPayloadSources = 8;

class PayloadFetch {
 public:
  using SteadyTime = common::Clock::SteadyTime;

  // One replay request to send: `peer` is asked for `block` and its payload.
  struct Ask {
    std::string peer;
    hash::Hash block{};
    std::string commitment;  // the 64 hex digits the block commits to
    bool operator==(const Ask&) const = default;
  };

  enum class FirstRound { after_follow_up, now };
  // `block` (at `height`, committing to `commitment`) lacks its payload; `source` (empty: none) sent
  // or announced it. A new block's first round waits for follow_up_done, or is due `now`; with
  // `hold_announcement` its announcement waits too. A tracked one only gains the source. False
  // when the record is full of lower blocks.
  bool track(const hash::Hash& block, std::int64_t height, std::string commitment, std::string_view source,
             SteadyTime now, FirstRound first, bool hold_announcement = false);
  // The frame that followed `block` from its sender has been handled (or the connection ended),
  // and the payload is still missing: the first round is due now (later rounds keep their time).
  // True when the block's held announcement is to go out now.
  bool follow_up_done(const hash::Hash& block, SteadyTime now);
  // `peer` announced a tracked `block`: it becomes a source, and is asked now unless it was asked
  // within kPayloadAskPeerEvery.
  std::optional<Ask> cue(const hash::Hash& block, std::string_view peer, SteadyTime now);
  // The requests of the rounds due at `now`, among `connected` (the peers that completed the
  // handshake). A round that finds no peer to ask stays due.
  std::vector<Ask> due(SteadyTime now, const std::vector<std::string>& connected);
  // Whether `peer` may be sent a replay request at `now`; if so, it counts as asked from now.
  bool claim(std::string_view peer, SteadyTime now);

  // Stops tracking `block` (its payload has come): whether any peer was asked for it, and whether
  // its announcement was held. Either way the block is to be announced now.
  struct Forgotten {
    bool requested = false;
    bool announcement_held = false;
    bool operator==(const Forgotten&) const = default;
  };
  Forgotten forget(const hash::Hash& block);
  bool tracks(const hash::Hash& block) const;
  std::vector<hash::Hash> tracked() const;
  bool empty() const;

 private:
  struct Entry {
    std::int64_t height = 0;
    std::string commitment;
    std::vector<std::string> sources;              // oldest first
    std::map<std::string, SteadyTime, std::less<>> asked;  // when each peer was last asked for it
    SteadyTime next_round{};
    common::Duration interval = kPayloadAskAgainAfter;
    bool rounds_started = false;
    bool requested = false;          // some peer was asked for it
    bool announcement_held = false;  // until the payload comes or its chance is over
  };
  bool claim_locked(std::string_view peer, SteadyTime now) REQUIRES(mu_);
  static void add_source(Entry& entry, std::string_view peer);

  mutable common::Mutex mu_;
  std::map<hash::Hash, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, SteadyTime, std::less<>> last_asked_ GUARDED_BY(mu_);  // the last second's
};

}  // namespace tarvel::p2p
