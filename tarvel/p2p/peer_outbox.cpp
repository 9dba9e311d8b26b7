/*
 * Moves a peer's bytes from the threads that queue them to the one thread in run(), with the
 * answers serve() builds joining the same queue. Units enter through enqueue_locked, which adds
 * their size to owed_; run() subtracts it only after the write has returned. Whatever ends the
 * outbox goes through end_locked, and the paths that also close the connection do so after
 * releasing mu_. Writer and waiters all sleep on changed_, so notifications go to all of them.
 */
#include "tarvel/p2p/peer_outbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarvel::p2p {

std::string PeerOutbox::Failure::reason() const {
  if (kind == Kind::write_stalled) return fmt::format("write_stalled owed={}", owed);
  return "write_err:" + error;
}

PeerOutbox::PeerOutbox(std::shared_ptr<Conn> conn, common::Clock& clock, Limits limits, Answerer answerer)
    : conn_(std::move(conn)), clock_(clock), limits_(limits), answerer_(std::move(answerer)) {}

common::Status PeerOutbox::push(common::Bytes frames) {
  return push(std::make_shared<const common::Bytes>(std::move(frames)));
}

common::Status PeerOutbox::push(SharedBytes frames) {
  {
    common::MutexLock lock(mu_);
    if (ended_) return common::fail(kClosedError);
    if (enqueue_locked(std::move(frames))) return {};
  }
  conn_->close();
  return common::fail(kClosedError);
}

std::size_t PeerOutbox::request(std::span<const InvVector> items) {
  std::size_t dropped = 0;
  {
    common::MutexLock lock(mu_);
    if (ended_) return items.size();
    for (const InvVector& item : items) {
      if (requests_.size() < limits_.most_requests) {
        requests_.push_back(item);
      } else {
        ++dropped;
      }
    }
  }
  serve();
  return dropped;
}

void PeerOutbox::request(LocatorAsk locator) {
  {
    common::MutexLock lock(mu_);
    if (ended_) return;
    bool& waiting = locator_waiting_[std::size_t(locator.kind)];
    if (waiting) {
      const auto older = std::ranges::find_if(requests_, [&](const PeerRequest& request) {
        const auto* asked = std::get_if<LocatorAsk>(&request);
        return asked != nullptr && asked->kind == locator.kind;
      });
      // The search cannot yield end(), which erase must not be given: the flag is cleared whenever
      // a locator of its kind is popped or the queue is emptied.
      requests_.erase(older);
    }
    requests_.emplace_back(std::move(locator));
    waiting = true;
  }
  serve();
}

// One thread builds at a time, so answers are queued in the order of their requests. A thread that
// finds another building leaves: room and requests are looked at under the lock that clears
// `serving_`, so whatever it brought is seen either by the builder or by the next thread to come.
void PeerOutbox::serve() {
  {
    common::MutexLock lock(mu_);
    if (serving_ || requests_.empty()) return;
    serving_ = true;
  }
  common::Bytes gathered;
  bool overflowed = false;
  for (;;) {
    PeerRequest request;
    {
      common::MutexLock lock(mu_);
      // Gathered bytes are not in owed_ yet, so they are added. With a limit of 2,500 and answers
      // of 1,000, sums of 0, 1,000 and 2,000 leave room and 3,000 does not, so three answers form
      // one unit.
      const bool room = !ended_ && !requests_.empty() && owed_ + gathered.size() < limits_.answer_limit;
      if (!ended_ && !gathered.empty() && (!room || gathered.size() >= kAnswersPerWrite)) {
        overflowed = !enqueue_locked(std::make_shared<const common::Bytes>(std::exchange(gathered, {})));
      }
      // Cleared only after the last gathered bytes are queued, so wait_drained cannot see zero
      // owed while an answer is still in hand.
      if (!room || overflowed) {
        serving_ = false;
        changed_.notify_all();
        break;
      }
      request = std::move(requests_.front());
      requests_.pop_front();
      if (const auto* locator = std::get_if<LocatorAsk>(&request)) locator_waiting_[std::size_t(locator->kind)] = false;
    }
    if (answerer_) answerer_(request, gathered);
  }
  if (overflowed) conn_->close();
}

void PeerOutbox::run(std::stop_token stop) {
  // The callback takes mu_ so that a stop cannot fall between the writer's test and its sleep,
  // where the notification would be lost.
  std::stop_callback wake(stop, [this] {
    common::MutexLock lock(mu_);
    changed_.notify_all();
  });
  for (;;) {
    SharedBytes unit;
    {
      common::MutexLock lock(mu_);
      changed_.wait(lock, [&]() REQUIRES(mu_) { return ended_ || !units_.empty() || stop.stop_requested(); });
      if (ended_ || stop.stop_requested()) return;
      unit = std::move(units_.front());
      units_.pop_front();
      writing_ = unit->size();
    }
    const common::Status written = conn_->write(*unit);
    bool answer_more = false;
    {
      common::MutexLock lock(mu_);
      owed_ -= writing_;
      writing_ = 0;
      if (written) {
        written_ += unit->size();
        seen_progress_ = progress_locked();
        seen_since_ = clock_.steady_now();
      } else if (!ended_) {
        // A connection closed by someone else was closed for a reason of its closer's.
        if (written.error().is(kClosedError)) {
          end_locked(std::nullopt);
        } else {
          end_locked(Failure{Failure::Kind::write_failed, 0, written.error().message()});
        }
      }
      changed_.notify_all();
      answer_more = !ended_ && !requests_.empty() && owed_ < limits_.answer_limit;
    }
    // What was left of the frame cannot be taken back: nothing after it could be read right.
    if (!written) {
      conn_->close();
      return;
    }
    if (answer_more) serve();
  }
}

void PeerOutbox::close() {
  common::MutexLock lock(mu_);
  // A second end would replace a recorded failure with nullopt.
  if (!ended_) end_locked(std::nullopt);
}

template <typename Ready>
bool PeerOutbox::wait_until(std::stop_token stop, Ready ready) {
  // Built before the lock is taken, since a stop already requested runs the callback right here.
  // The lock, declared later, is released first: this object's destructor waits for a running
  // callback, which may be waiting for mu_.
  std::stop_callback wake(stop, [this] {
    common::MutexLock lock(mu_);
    changed_.notify_all();
  });
  common::MutexLock lock(mu_);
  changed_.wait(lock, [&]() REQUIRES(mu_) { return ended_ || stop.stop_requested() || ready(); });
  return !ended_ && !stop.stop_requested();
}

bool PeerOutbox::wait_for_room(std::stop_token stop) {
  return wait_until(std::move(stop), [this]() REQUIRES(mu_) { return owed_ < limits_.answer_limit; });
}

bool PeerOutbox::wait_drained(std::stop_token stop) {
  // A request being answered has left requests_ and is not yet in owed_; only serving_ shows it.
  return wait_until(std::move(stop), [this]() REQUIRES(mu_) { return owed_ == 0 && requests_.empty() && !serving_; });
}

std::optional<common::Clock::SteadyTime> PeerOutbox::watch_stall(common::Clock::SteadyTime now) {
  {
    common::MutexLock lock(mu_);
    if (ended_ || owed_ == 0) return std::nullopt;
    // The limit restarts when this call notices progress, not when the bytes moved: with ten
    // minutes allowed, progress noticed at minute 9 gives minute 19.
    if (const std::uint64_t progress = progress_locked(); progress != seen_progress_) {
      seen_progress_ = progress;
      seen_since_ = now;
    }
    if (now - seen_since_ < limits_.stall_limit) return seen_since_ + limits_.stall_limit;
    end_locked(Failure{Failure::Kind::write_stalled, owed_, {}});
  }
  conn_->close();
  return std::nullopt;
}

std::uint64_t PeerOutbox::owed() const {
  common::MutexLock lock(mu_);
  return owed_;
}

std::optional<PeerOutbox::Failure> PeerOutbox::failure() const {
  common::MutexLock lock(mu_);
  return failure_;
}

std::uint64_t PeerOutbox::progress_locked() const { return written_ + conn_->bytes_accepted(); }

bool PeerOutbox::enqueue_locked(SharedBytes unit) {
  if (unit->empty()) return true;
  // Exactly most_owed is allowed: with 5,000, units of 3,000 and 2,000 fit, and one byte more ends
  // the outbox with owed=5001, the refused unit counted.
  if (owed_ + unit->size() > limits_.most_owed) {
    end_locked(Failure{Failure::Kind::write_stalled, owed_ + unit->size(), {}});
    return false;
  }
  // Time spent owing nothing must not count as a stall, so the limit starts afresh with the first
  // unit.
  if (owed_ == 0) {
    seen_progress_ = progress_locked();
    seen_since_ = clock_.steady_now();
  }
  owed_ += unit->size();
  units_.push_back(std::move(unit));
  changed_.notify_all();
  return true;
}

void PeerOutbox::end_locked(std::optional<Failure> failure) {
  ended_ = true;
  failure_ = std::move(failure);
  units_.clear();
  requests_.clear();
  locator_waiting_[0] = locator_waiting_[1] = false;
  // A write under way cannot be taken back, so its bytes stay owed until run() subtracts them,
  // which brings the count to 0.
  owed_ = writing_;
  changed_.notify_all();
}

}  // namespace tarvel::p2p
