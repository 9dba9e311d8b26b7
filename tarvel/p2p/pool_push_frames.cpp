#include "tarvel/p2p/pool_push_frames.h"

#include <map>
#include <utility>

#include "common/mutex.h"

namespace tarvel::p2p {

struct PoolPushFrames::State {
  struct Entry {
    std::weak_ptr<const common::Bytes> bytes;
    // The frame `bytes` names, so that the release of an older one (dying as a new one is built)
    // leaves the entry alone.
    const common::Bytes* frame = nullptr;
    common::Duration pace{};
    bool building = false;  // a caller builds the frame; the others wait for it
  };

  mutable common::Mutex mu;
  common::CondVar built;  // a build ended
  std::map<Hash, Entry> entries GUARDED_BY(mu);
};

// Run as the last holder lets go of a frame: the entry leaves with it.
struct PoolPushFrames::Release {
  std::shared_ptr<State> state;
  Hash id;

  void operator()(const common::Bytes* frame) const {
    {
      common::MutexLock lock(state->mu);
      const auto entry = state->entries.find(id);
      if (entry != state->entries.end() && entry->second.frame == frame) state->entries.erase(entry);
    }
    delete frame;
  }
};

PoolPushFrames::PoolPushFrames() : state_(std::make_shared<State>()) {}

std::optional<PoolPushFrames::Frame> PoolPushFrames::frame_of(const Hash& id, const StillPooled& still_pooled,
                                                              const Build& build) {
  State& state = *state_;
  Frame held;  // dropped, should it be the last holder, only once the lock is released
  {
    common::MutexLock lock(state.mu);
    state.built.wait(lock, [&]() REQUIRES(state.mu) {
      const auto entry = state.entries.find(id);
      return entry == state.entries.end() || !entry->second.building;
    });
    State::Entry& entry = state.entries[id];
    held = {entry.bytes.lock(), entry.pace};
    if (!held.bytes) {
      entry.building = true;
      entry.frame = nullptr;  // a dying frame's release no longer owns the entry
    }
  }
  if (held.bytes) {
    if (!still_pooled()) return std::nullopt;
    return held;
  }

  std::optional<Built> made = build();
  if (made) held = {SharedBytes(new const common::Bytes(std::move(made->bytes)), Release{state_, id}), made->pace};
  {
    common::MutexLock lock(state.mu);
    const auto entry = state.entries.find(id);  // a building entry leaves only here
    if (held.bytes) {
      entry->second = {held.bytes, held.bytes.get(), held.pace, false};
    } else {
      state.entries.erase(entry);
    }
    state.built.notify_all();
  }
  if (!held.bytes) return std::nullopt;
  return held;
}

std::size_t PoolPushFrames::held() const {
  common::MutexLock lock(state_->mu);
  return state_->entries.size();
}

}  // namespace tarvel::p2p
