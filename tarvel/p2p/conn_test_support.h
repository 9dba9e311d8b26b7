#pragma once
// Test-only: a connection over bytes in memory. Reads serve a script of input (at most `chunk`
// bytes per call, then EOF) and count what was consumed; writes are recorded call by call.

#include <algorithm>
#include <string>
#include <vector>

#include "tarvel/p2p/conn.h"

namespace tarvel::p2p::testing {

class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(common::Bytes input = {}, std::size_t chunk = 1 << 20,
                        std::string remote = "198.51.100.7:28444")
      : input_(std::move(input)), chunk_(chunk), remote_(std::move(remote)) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (closed_) return common::fail(kClosedError);
    const std::size_t n = std::min({out.size(), input_.size() - consumed_, chunk_});
    if (n == 0) return common::fail(kEofError);
    std::copy_n(input_.begin() + std::ptrdiff_t(consumed_), n, out.begin());
    consumed_ += n;
    return n;
  }
  common::Status write(common::ByteSpan data) override { return write_parts({&data, 1}); }
  // Recorded as one write, as a socket's gathered send is one system call.
  common::Status write_parts(std::span<const common::ByteSpan> parts) override {
    if (closed_) return common::fail(kClosedError);
    common::Bytes& written = writes_.emplace_back();
    for (const common::ByteSpan part : parts) written.insert(written.end(), part.begin(), part.end());
    return {};
  }
  void close() override { closed_ = true; }
  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return "192.0.2.1:28444"; }

  std::size_t consumed() const { return consumed_; }
  bool closed() const { return closed_; }
  const std::vector<common::Bytes>& writes() const { return writes_; }
  common::Bytes written() const {
    common::Bytes all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

 private:
  common::Bytes input_;
  std::size_t chunk_;
  std::string remote_;
  std::size_t consumed_ = 0;
  bool closed_ = false;
  std::vector<common::Bytes> writes_;
};

}  // namespace tarvel::p2p::testing
