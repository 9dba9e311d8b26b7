#pragma once
// Test-only: a connection over bytes in memory. Reads serve a script of input (at most `chunk`
// bytes per call, then EOF) and count what was consumed; a part of the script may wait until what
// was written shows the answer it follows (append). Writes are recorded call by call.
//
// Threading: one thread reads while the node's writer of the peer writes and the test looks at
// what was written; a test waits for writes with wait_for_writes (the writer is a thread of its
// own, so a frame queued is written a moment later).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/patience_test_support.h"
#include "tarvel/p2p/conn.h"

namespace tarvel::p2p::testing {

class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(common::Bytes input = {}, std::size_t chunk = 1 << 20,
                        std::string remote = "198.51.100.7:28444")
      : input_(std::move(input)), chunk_(chunk), remote_(std::move(remote)) {}

  // Whether what was written so far shows what a held part of the script waits for.
  using Ready = std::function<bool(common::ByteSpan written)>;

  // Adds `more` to the script; with `ready`, it is read only once `ready` holds of what was
  // written, as a peer sends what follows an answer only once it has it, and after kPatience
  // without that the script ends there. REQUIRES: the connection is not being read yet.
  void append(common::ByteSpan more, Ready ready = {}) {
    if (ready) holds_.push_back({input_.size(), std::move(ready)});
    input_.insert(input_.end(), more.begin(), more.end());
  }

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (closed()) return common::fail(kClosedError);
    std::size_t end = input_.size();
    while (next_hold_ < holds_.size() && holds_[next_hold_].at <= consumed_) {
      if (!wait_until(holds_[next_hold_].ready)) return common::fail(kEofError);
      ++next_hold_;
    }
    if (next_hold_ < holds_.size()) end = holds_[next_hold_].at;
    const std::size_t n = std::min({out.size(), end - consumed_, chunk_});
    if (n == 0) return common::fail(kEofError);
    std::copy_n(input_.begin() + std::ptrdiff_t(consumed_), n, out.begin());
    consumed_ += n;
    return n;
  }
  common::Status write(common::ByteSpan data) override { return write_parts({&data, 1}); }
  // Recorded as one write, as a socket's gathered send is one system call.
  common::Status write_parts(std::span<const common::ByteSpan> parts) override {
    common::MutexLock lock(mu_);
    if (closed_) return common::fail(kClosedError);
    common::Bytes& written = writes_.emplace_back();
    for (const common::ByteSpan part : parts) written.insert(written.end(), part.begin(), part.end());
    written_ += written.size();
    wrote_.notify_all();
    return {};
  }
  void close() override {
    common::MutexLock lock(mu_);
    closed_ = true;
    wrote_.notify_all();
  }
  std::uint64_t bytes_accepted() const override {
    common::MutexLock lock(mu_);
    return written_;
  }
  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return "192.0.2.1:28444"; }

  std::size_t consumed() const { return consumed_; }
  bool closed() const {
    common::MutexLock lock(mu_);
    return closed_;
  }
  std::vector<common::Bytes> writes() const {
    common::MutexLock lock(mu_);
    return writes_;
  }
  common::Bytes written() const {
    common::MutexLock lock(mu_);
    return written_locked();
  }
  // Blocks until `count` writes were recorded; after kPatience without them, returns false.
  bool wait_for_writes(std::size_t count) const {
    common::MutexLock lock(mu_);
    return wrote_.wait_for(lock, common::testing::kPatience, [&]() REQUIRES(mu_) { return writes_.size() >= count; });
  }

 private:
  struct Hold {
    std::size_t at;  // the offset in the script of the part held
    Ready ready;
  };

  common::Bytes written_locked() const REQUIRES(mu_) {
    common::Bytes all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  // Blocks until `ready` holds of what was written; false when the connection closed or kPatience
  // passed first.
  bool wait_until(const Ready& ready) const {
    common::MutexLock lock(mu_);
    return wrote_.wait_for(lock, common::testing::kPatience, [&]() REQUIRES(mu_) {
      return closed_ || ready(written_locked());
    }) && !closed_;
  }

  common::Bytes input_;
  std::size_t chunk_;
  std::string remote_;
  std::vector<Hold> holds_;   // in script order
  std::size_t next_hold_ = 0;  // the reader's: the first hold not yet passed
  std::size_t consumed_ = 0;  // the reader's
  mutable common::Mutex mu_;
  mutable common::CondVar wrote_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<common::Bytes> writes_ GUARDED_BY(mu_);
  std::uint64_t written_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvel::p2p::testing
