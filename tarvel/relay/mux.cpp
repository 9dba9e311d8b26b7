/*
 * Carries many streams and typed control messages over one WebSocket connection. Writers frame
 * their bytes and send them directly; a single read loop takes incoming frames and hands those
 * with id 0 to a registered control waiter and the others to a stream's buffer, which readers
 * drain. The session's `mutex_` guards the stream map and the accept queue, `control_mutex_` the
 * waiters, and each stream's `read_mutex_` its buffer and flags; no two of these are held
 * together. However a session ends, end() runs once and wakes everyone who waits.
 */
#include "tarvel/relay/mux.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarvel/relay/records.h"

namespace tarvel::relay {

using common::Bytes;
using common::ByteSpan;
using common::fail;

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, bool session_ended)
    : session_(std::move(session)), id_(id), session_ended_(session_ended) {}

common::Result<std::size_t> Stream::read_some(std::span<std::uint8_t> out) {
  std::unique_lock lock(read_mutex_);
  // Any kind of ending wakes the reader too, or it would wait for bytes that cannot come.
  readable_.wait(lock, [&] { return unread_bytes_ > 0 || closed_ || remote_closed_ || session_ended_; });
  // Reports the end only when the buffer is empty, so bytes that came before a close are still
  // delivered.
  if (unread_bytes_ == 0) return common::fail(common::net::kEndOfStreamError);
  std::size_t copied = 0;
  while (copied < out.size() && !unread_.empty()) {
    const Bytes& front = unread_.front();
    // With chunks of 5 and 10 bytes and room for 8, this takes 5, drops the first chunk, then
    // takes 3 and leaves the offset at 3 for the next read.
    const std::size_t n = std::min(out.size() - copied, front.size() - unread_offset_);
    std::memcpy(out.data() + copied, front.data() + unread_offset_, n);
    copied += n;
    unread_offset_ += n;
    if (unread_offset_ == front.size()) {
      unread_.pop_front();
      unread_offset_ = 0;
    }
  }
  unread_bytes_ -= copied;
  // Streams change this total under their own separate locks, so it is atomic. Relaxed order is
  // enough because it only counts; the buffer itself is guarded by the lock.
  session_->unread_total_.fetch_sub(copied, std::memory_order_relaxed);
  return copied;
}

common::Status Stream::read_full(std::span<std::uint8_t> out) { return common::net::read_full_by_parts(*this, out); }

common::Status Stream::write_all(std::span<const ByteSpan> pieces) {
  {
    std::lock_guard lock(read_mutex_);
    if (closed_) return common::fail(common::net::kClosedConnectionError);
  }
  // Taken after the check, not around it: a stream's two locks are never held together.
  std::lock_guard writing(write_mutex_);
  // The write lock is held across all pieces, so two writers on one stream cannot mix their bytes;
  // frames of other streams may come in between. An empty piece sends nothing. After a failure,
  // earlier frames may already be out.
  for (ByteSpan piece : pieces) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kStreamWritePiece);
      if (auto sent = session_->send(kFrameData, id_, piece.first(n)); !sent) return sent;
      piece = piece.subspan(n);
    }
  }
  return {};
}

void Stream::close() {
  {
    std::lock_guard lock(read_mutex_);
    if (closed_) return;
    // Set before the close frame goes out and with the lock released afterwards, so a second call
    // returns at once and a slow send does not hold up readers.
    closed_ = true;
  }
  (void)session_->send(kFrameClose, id_, {});
  // Takes the stream out of the session's map. The caller's own reference keeps the object alive,
  // and what is still buffered can be read.
  session_->forget(*this);
  readable_.notify_all();
}

Stream::Push Stream::append(std::initializer_list<ByteSpan> pieces) {
  std::size_t n = 0;
  for (ByteSpan piece : pieces) n += piece.size();
  {
    std::lock_guard lock(read_mutex_);
    // Bytes for a stream that is closed on either side are discarded without counting as an
    // offence, unlike those over a limit.
    if (remote_closed_ || closed_) return Push::dropped;
    // Reaching the limit exactly is allowed: with a limit of 100 and 90 unread, 10 more bytes fit
    // and 11 do not.
    if (unread_bytes_ + n > session_->limits_.max_unread_per_stream) return Push::over_limit;
    // Adds first and takes the bytes back on refusal, so that adding and reading the total is one
    // atomic step.
    const std::size_t total = session_->unread_total_.fetch_add(n, std::memory_order_relaxed) + n;
    if (total > session_->limits_.max_unread_per_session) {
      session_->unread_total_.fetch_sub(n, std::memory_order_relaxed);
      return Push::over_limit;
    }
    // A copy is needed: the payload is a view of the read loop's current frame, which is gone
    // after this round.
    Bytes chunk;
    chunk.reserve(n);
    for (ByteSpan piece : pieces) chunk.insert(chunk.end(), piece.begin(), piece.end());
    // An empty payload leaves no chunk, so the queue holds something exactly when `unread_bytes_`
    // is above zero.
    if (!chunk.empty()) unread_.push_back(std::move(chunk));
    unread_bytes_ += n;
  }
  readable_.notify_all();
  return Push::accepted;
}

Stream::Push Stream::push(ByteSpan payload) { return append({payload}); }

// Status and preamble frames join the stream's bytes as encoded records, in order of arrival, and
// their encoded size counts towards the limits.
Stream::Push Stream::push_record(std::uint8_t type, ByteSpan payload) { return append({encode_record(type, payload)}); }

// Buffered bytes stay readable and later ones are dropped. The stream stays in the session's map
// until this side closes it as well.
void Stream::remote_close() {
  {
    std::lock_guard lock(read_mutex_);
    remote_closed_ = true;
  }
  readable_.notify_all();
}

void Stream::session_ended() {
  {
    std::lock_guard lock(read_mutex_);
    session_ended_ = true;
  }
  readable_.notify_all();
}

// Throws away what is unread and returns it to the session's total, then closes, so a waiting
// reader sees the end of the stream.
void Stream::reset() {
  {
    std::lock_guard lock(read_mutex_);
    session_->unread_total_.fetch_sub(unread_bytes_, std::memory_order_relaxed);
    unread_.clear();
    unread_offset_ = 0;
    unread_bytes_ = 0;
  }
  close();
}

// ---- Session ----

Session::Session(std::unique_ptr<WSConn> ws, bool is_client, common::Clock& clock, SessionLimits limits)
    : ws_(std::move(ws)), is_client_(is_client), clock_(clock), limits_(limits), next_id_(is_client ? 1 : 2) {}

// The session is owned by a shared_ptr from the start because its methods call shared_from_this.
// No frame is read until begin_reading.
std::shared_ptr<Session> Session::create(std::unique_ptr<WSConn> ws, bool is_client, common::Clock& clock,
                                         SessionLimits limits) {
  return std::shared_ptr<Session>(new Session(std::move(ws), is_client, clock, limits));
}

void Session::begin_reading() {
  // The thread holds a reference of its own, so letting go of all others does not end the session:
  // it lives until the read loop returns.
  std::call_once(begin_once_, [&] { loop_ = std::thread([self = shared_from_this()] { self->read_loop(); }); });
}

std::shared_ptr<Session> Session::start(std::unique_ptr<WSConn> ws, bool is_client, common::Clock& clock,
                                        SessionLimits limits) {
  auto session = create(std::move(ws), is_client, clock, limits);
  session->begin_reading();
  return session;
}

Session::~Session() {
  close();
  // The read loop holds the session while it runs, so it has ended here; when its own reference
  // was the last one, this destructor runs on it and must not wait for itself.
  if (loop_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program.
    loop_.detach();
  } else if (loop_.joinable()) {
    loop_.join();
  }
}

void Session::close() { end(); }

bool Session::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Sends nothing: the peer learns of the stream from its first frame. On an ended session the
// stream is still returned, but it is not registered and its reads end at once.
std::shared_ptr<Stream> Session::open() {
  std::lock_guard lock(mutex_);
  auto stream = std::make_shared<Stream>(shared_from_this(), next_id_, ended_);
  // Steps of two keep the sides apart: a client uses 1, 3, 5 and the other side 2, 4, 6, so both
  // can open streams without agreeing on ids.
  next_id_ += 2;
  if (!ended_) streams_[stream->id()] = stream;
  return stream;
}

common::Result<std::shared_ptr<Stream>> Session::accept() {
  std::unique_lock lock(mutex_);
  acceptable_.wait(lock, [&] { return !accept_queue_.empty() || ended_; });
  // end() empties the queue, so streams not yet accepted by then are not handed out.
  if (accept_queue_.empty()) return common::fail(common::net::kEndOfStreamError);
  auto stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return stream;
}

common::Status Session::send(std::uint8_t type, std::uint32_t stream_id, ByteSpan payload) {
  Bytes frame(kMuxHeaderBytes + payload.size());
  frame[0] = type;
  common::store_le32(frame.data() + 1, stream_id);
  common::store_le32(frame.data() + 5, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + kMuxHeaderBytes, payload.data(), payload.size());
  // Header and payload go out as one WebSocket message, which is what the read loop expects: one
  // frame per message.
  return ws_->write_binary(frame);
}

common::Result<ControlWait> Session::register_waiter(std::uint8_t type, std::string_view busy_error) {
  std::lock_guard lock(control_mutex_);
  // Checked under the lock with which end() sets it, so no waiter can be added after end() has
  // woken the rest.
  if (control_ended_) return common::fail(kSessionClosedError);
  // One waiter per type, because a payload is matched to its waiter by type alone.
  if (control_waiters_.contains(type)) return fail("{}", busy_error);
  auto waiter = std::make_shared<ControlWaiter>();
  control_waiters_[type] = waiter;
  return ControlWait(shared_from_this(), type, std::move(waiter));
}

void Session::unregister_waiter(std::uint8_t type, const std::shared_ptr<ControlWaiter>& waiter) {
  std::lock_guard lock(control_mutex_);
  // Compares the waiter as well as the type: this one may have been answered and removed already,
  // and another registered in its place.
  if (auto it = control_waiters_.find(type); it != control_waiters_.end() && it->second == waiter) {
    control_waiters_.erase(it);
  }
}

common::Result<Bytes> ControlWait::wait(common::Duration timeout) {
  if (timeout <= common::Duration::zero()) timeout = kDefaultControlTimeout;
  {
    std::lock_guard lock(session_->control_mutex_);
    // Until this is set, a payload is accepted at any time after registration; from here on
    // dispatch_control drops what comes at or after the deadline.
    waiter_->deadline = session_->clock_.steady_now() + timeout;
  }
  // Woken early by a payload or by the session's end. A stop requested before this call is
  // remembered by the token.
  session_->clock_.sleep(timeout, waiter_->wake.get_token());
  // Under one lock, so that a payload arriving at the time-out is either returned or never taken.
  std::lock_guard lock(session_->control_mutex_);
  // Looked at before the session's end, so an answer that arrived first is still returned.
  if (waiter_->payload) return std::move(*waiter_->payload);
  if (waiter_->session_ended) return common::fail(kSessionClosedError);
  auto& waiters = session_->control_waiters_;
  if (auto it = waiters.find(type_); it != waiters.end() && it->second == waiter_) waiters.erase(it);
  return fail("relay: control timeout");
}

common::Result<Bytes> Session::request(std::uint8_t request_type, std::uint8_t answer_type, ByteSpan payload,
                                       common::Duration timeout) {
  // Registered before sending; otherwise a quick answer would find nobody waiting and be dropped.
  auto waiter = register_waiter(answer_type, "relay: concurrent control request");
  if (!waiter) return std::unexpected(waiter.error());
  if (auto sent = send(request_type, 0, payload); !sent) {
    // Frees the answer type again, since no answer will come for a request that was not sent.
    unregister_waiter(answer_type, waiter->waiter_);
    return std::unexpected(sent.error());
  }
  return waiter->wait(timeout);
}

// Lets a caller register first, then do what provokes the frame, and wait last, without losing a
// frame that arrives early.
common::Result<ControlWait> Session::expect_control(std::uint8_t type) {
  return register_waiter(type, "relay: concurrent control wait");
}

common::Result<Bytes> Session::wait_control(std::uint8_t type, common::Duration timeout) {
  auto waiter = expect_control(type);
  if (!waiter) return std::unexpected(waiter.error());
  return waiter->wait(timeout);
}

void Session::dispatch_control(std::uint8_t type, ByteSpan payload) {
  std::shared_ptr<ControlWaiter> waiter;
  {
    std::lock_guard lock(control_mutex_);
    auto it = control_waiters_.find(type);
    if (it == control_waiters_.end()) return;  // nobody waits: dropped
    if (it->second->deadline && clock_.steady_now() >= *it->second->deadline) return;  // too late: dropped
    waiter = std::move(it->second);
    // Removed together with the delivery, so a waiter gets at most one payload and its type is
    // free for the next.
    control_waiters_.erase(it);
    waiter->payload.emplace(payload.begin(), payload.end());
  }
  // Outside the lock, because request_stop runs the registered callbacks on this thread.
  waiter->wake.request_stop();
}

void Session::read_loop() {
  for (;;) {
    auto frame = ws_->read_binary(kMaxWebSocketPayload);
    if (!frame) break;
    // A message too short for a header is skipped and the session goes on. This also keeps the
    // subtraction below from wrapping.
    if (frame->size() < kMuxHeaderBytes) continue;
    const std::uint8_t type = (*frame)[0];
    const std::uint32_t id = common::load_le32(frame->data() + 1);
    const std::uint32_t length = common::load_le32(frame->data() + 5);
    // A length beyond the message drops the frame; bytes after the stated length are ignored.
    if (length > frame->size() - kMuxHeaderBytes) continue;
    const ByteSpan payload(frame->data() + kMuxHeaderBytes, length);
    if (id == 0) {
      dispatch_control(type, payload);
    } else {
      deliver(type, id, payload);
    }
  }
  // A failed read ends the session for everyone, just as close() does.
  end();
}

void Session::deliver(std::uint8_t type, std::uint32_t id, ByteSpan payload) {
  std::shared_ptr<Stream> stream;
  bool refuse = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) {
      // The shared reference keeps the stream alive after the lock is released, even if it is
      // closed meanwhile.
      stream = it->second;
    } else if (type != kFrameClose) {
      // The limits apply only to frames that would start a stream; streams already known go on
      // receiving.
      if (streams_.size() >= limits_.max_streams || accept_queue_.size() >= kAcceptQueueCapacity) {
        refuse = true;
      } else {
        stream = std::make_shared<Stream>(shared_from_this(), id, false);
        streams_[id] = stream;
        accept_queue_.push_back(stream);
        acceptable_.notify_one();
      }
    }
  }
  if (refuse) {
    (void)send(kFrameClose, id, {});
    return;
  }
  if (!stream) return;  // a close frame for a stream we do not know
  // Stays so for a close frame and for unknown types, which therefore never cause a reset.
  Stream::Push pushed = Stream::Push::dropped;
  switch (type) {
    case kFrameStatus:
    case kFramePreamble:
      pushed = stream->push_record(type, payload);
      break;
    case kFrameData:
      pushed = stream->push(payload);
      break;
    case kFrameClose:
      stream->remote_close();
      break;
    default:
      break;
  }
  // A stream whose reader falls too far behind is cut off alone, so the read loop never has to
  // wait for it. No lock is held here, as reset() takes the stream's lock and then the session's.
  if (pushed == Stream::Push::over_limit) stream->reset();
}

void Session::end() {
  // A second caller waits until the first has finished, then returns without doing anything.
  std::call_once(end_once_, [&] {
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      // Moved out so that the streams are told without `mutex_` held. It also breaks the circle in
      // which the session holds its streams and each stream holds the session.
      streams.swap(streams_);
      accept_queue_.clear();
    }
    acceptable_.notify_all();
    ws_->close();
    for (auto& [id, stream] : streams) stream->session_ended();
    std::vector<std::shared_ptr<ControlWaiter>> waiters;
    {
      std::lock_guard lock(control_mutex_);
      control_ended_ = true;
      for (auto& [type, waiter] : control_waiters_) {
        // Set under the lock and before the wake-up, so a woken waiter can tell the session's end
        // from a time-out.
        waiter->session_ended = true;
        waiters.push_back(std::move(waiter));
      }
      control_waiters_.clear();
    }
    for (auto& waiter : waiters) waiter->wake.request_stop();
  });
}

void Session::forget(const Stream& stream) {
  std::lock_guard lock(mutex_);
  // Erases the entry only if it is this very stream, so another stream registered under the same
  // id is left alone.
  if (auto it = streams_.find(stream.id()); it != streams_.end() && it->second.get() == &stream) streams_.erase(it);
}

}  // namespace tarvel::relay
