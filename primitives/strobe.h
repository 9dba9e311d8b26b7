#pragma once
// STROBE-128 (version 1.0.2) over Keccak-f[1600]: the duplex construction behind Merlin
// transcripts. Only the operations a transcript needs are offered: meta-AD, AD, PRF and KEY.
//
// Each operation may be split across calls: the first call passes more = false, continuations
// pass more = true. The state is wiped on destruction; copying forks the session.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace primitives {

class Strobe128 {
 public:
  // Starts a session and absorbs `protocol_label` as meta associated data.
  explicit Strobe128(std::string_view protocol_label);
  ~Strobe128();
  Strobe128(const Strobe128&) = default;
  Strobe128& operator=(const Strobe128&) = default;

  // REQUIRES for every operation: when more is true, the previous operation was of the same kind.
  // Meta associated data (framing: labels and lengths).
  void meta_ad(common::ByteSpan data, bool more);
  // Associated data.
  void ad(common::ByteSpan data, bool more);
  // Pseudorandom output bound to everything absorbed so far.
  void prf(std::span<std::uint8_t> out, bool more);
  // Rekeys the state with secret data (overwrites rather than absorbs).
  void key(common::ByteSpan data, bool more);

 private:
  // Bytes of state that input and output pass through per permutation: 200 - 2 * 128/8 - 2.
  static constexpr std::size_t kRate = 166;

  void begin_op(std::uint8_t flags, bool more);
  void absorb(common::ByteSpan data);
  void overwrite(common::ByteSpan data);
  void squeeze(std::span<std::uint8_t> out);
  // Pads the current block and applies Keccak-f[1600].
  void run_f();
  // Keccak-f[1600] over the byte state (little-endian lanes).
  void permute();

  std::array<std::uint8_t, 200> state_;
  std::uint8_t pos_ = 0;
  std::uint8_t pos_begin_ = 0;
  std::uint8_t cur_flags_ = 0;
};

}  // namespace primitives
