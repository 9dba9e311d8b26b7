#pragma once
// BlockOffers: the blocks this node has offered one peer, so that the peer's requests for them are
// known as invited. A block is offered when this node names it to the peer: in the "inv" that
// answers "getblocks", in "headers", or in a relayed "inv". A "getdata" that asks only for offered
// blocks, and a "getblocktxn" about a compact block this node sent the peer, are the exchange this
// node started: they pass the peer's request limits (PeerPolicy::Solicitation::invited), however
// finely the peer splits them. Everything else is metered as the peer's own.
//
// Each offer invites one request: a request takes the offers it names, so asking again for the
// same blocks is the peer's own doing. The record is bounded: the last 2,000 blocks offered
// (offering again counts as the latest) and the last 256 compact blocks sent.
//
// Threading: every method takes the record's own lock, a leaf never held across a write: the
// connection's task answers and offers, other tasks relay blocks to the peer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "common/mutex.h"
#include "tarvel/p2p/messages.h"

namespace tarvel::p2p {

inline constexpr std::size_t kMaxOfferedBlocks = 2'000;
inline constexpr std::size_t kMaxCompactSent = 256;

class BlockOffers {
 public:
  // The peer was told of these blocks.
  void offer(std::span<const Hash> blocks);
  // A compact block of `block` went to the peer: one "getblocktxn" about it is invited.
  void sent_compact(const Hash& block);

  // Whether a "getdata" of `items` is invited: not empty, every item a block (whole or compact)
  // offered and not yet asked for. When it is, the offers it names are taken.
  bool take_invited(std::span<const InvVector> items);
  // Whether a "getblocktxn" about `block` is invited: a compact block of it was sent and not yet
  // asked about. When it is, that is taken.
  bool take_invited_block_txn(const Hash& block);

 private:
  // Hashes in the order they were last added, the oldest forgotten beyond a bound.
  class Recent {
   public:
    explicit Recent(std::size_t bound) : bound_(bound) {}
    void add(const Hash& hash);
    bool contains(const Hash& hash) const { return sequence_of_.contains(hash); }
    void erase(const Hash& hash);

   private:
    std::size_t bound_;
    std::map<Hash, std::uint64_t> sequence_of_;
    std::map<std::uint64_t, Hash> by_sequence_;  // the same entries, oldest first
    std::uint64_t next_sequence_ = 0;
  };

  common::Mutex mu_;
  Recent offered_ GUARDED_BY(mu_){kMaxOfferedBlocks};
  Recent compact_ GUARDED_BY(mu_){kMaxCompactSent};
};

}  // namespace tarvel::p2p
