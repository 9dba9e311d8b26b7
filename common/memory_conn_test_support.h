#pragma once
// Tests and fuzz targets only: a connection whose reads yield fixed bytes and then the end of the
// stream, and whose writes are kept (or dropped) in memory.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/net.h"

namespace common::testing {

class MemoryConn final : public net::Conn {
 public:
  // `read_piece` bounds each read_some, so parsers see their input arrive in parts.
  explicit MemoryConn(Bytes input, std::size_t read_piece = SIZE_MAX, bool keep_writes = true)
      : input_(std::move(input)), read_piece_(std::max<std::size_t>(read_piece, 1)), keep_writes_(keep_writes) {}

  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (offset_ == input_.size()) return common::fail(net::kEndOfStreamError);
    const std::size_t n = std::min({out.size(), input_.size() - offset_, read_piece_});
    std::memcpy(out.data(), input_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status read_full(std::span<std::uint8_t> out) override {
    if (out.empty()) return {};
    if (offset_ == input_.size()) return common::fail(net::kEndOfStreamError);
    if (input_.size() - offset_ < out.size()) {
      offset_ = input_.size();
      return common::fail(kUnexpectedEofError);
    }
    std::memcpy(out.data(), input_.data() + offset_, out.size());
    offset_ += out.size();
    return {};
  }
  Status write_all(std::span<const ByteSpan> pieces) override {
    std::lock_guard lock(mutex_);
    if (keep_writes_) {
      for (ByteSpan piece : pieces) written_.insert(written_.end(), piece.begin(), piece.end());
    }
    return {};
  }
  void close() override {}
  std::string remote_address() const override { return "127.0.0.1:1"; }
  std::string local_address() const override { return "127.0.0.1:2"; }

  Bytes written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  Bytes input_;
  std::size_t offset_ = 0;  // used by the reader only
  std::size_t read_piece_;
  bool keep_writes_;
  mutable std::mutex mutex_;
  Bytes written_;  // guarded by mutex_
};

}  // namespace common::testing
