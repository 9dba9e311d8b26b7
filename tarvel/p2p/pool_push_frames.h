#pragma once
// PoolPushFrames: the one frame of each pooled ring transaction that the ring pool push queues for
// its peers. However many peers a transaction is pushed to, at once or one after another, the queues
// that hold its frame hold one copy: the first push to reach the transaction builds the frame, and
// every push that reaches it while a queue still holds that frame takes the same bytes, having only
// asked the pool whether it still holds the transaction. Pushes that reach it while it is being built
// wait for that one build.
//
// Nothing here keeps a frame: it lives while a queue holds it (or a push is about to queue it) and
// is freed when the last of them has written it, its entry here going with it. So the node holds at
// most one pushed frame of each pooled transaction, and, of a transaction that has left the pool
// since, the frame the queues still hold.
//
// Threading: any thread. The lock is a leaf: never held while the pool is asked or a frame built;
// the release of a frame takes it (on whichever thread drops the last holder, an outbox's writer or
// an outbox that ends under its own lock), so nothing here drops a frame while holding it.

#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/clock.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/p2p/peer_outbox.h"

namespace tarvel::p2p {

class PoolPushFrames {
 public:
  // A transaction's frame as it is queued, and the push's pause after queuing it.
  struct Frame {
    SharedBytes bytes;
    common::Duration pace{};
  };
  // What a build makes of the pooled transaction: its whole frame, and the pause after it.
  struct Built {
    common::Bytes bytes;
    common::Duration pace{};
  };
  using StillPooled = std::function<bool()>;
  using Build = std::function<std::optional<Built>()>;

  PoolPushFrames();

  // The frame of transaction `id`; nullopt once it has left the pool. A frame a queue holds is
  // handed out when `still_pooled` says the pool holds the transaction; without one, `build` makes
  // it from the pool (nullopt when the pool no longer holds it), once for every caller that asks
  // meanwhile. The callables are called without the lock.
  std::optional<Frame> frame_of(const Hash& id, const StillPooled& still_pooled, const Build& build);

  // Transactions whose frame a queue holds, or is being built: for tests.
  std::size_t held() const;

 private:
  struct State;
  struct Release;
  std::shared_ptr<State> state_;  // shared with every frame handed out, whose release updates it
};

}  // namespace tarvel::p2p
