#pragma once
// Merlin transcripts: Fiat-Shamir transcripts over STROBE-128. A prover and a verifier that append
// the same labelled messages in the same order draw the same challenges; any difference in a label,
// a message, a length or the order changes every later challenge.
//
// Copying a transcript forks it (both copies continue independently). The state is wiped on
// destruction. Not thread-safe: one transcript belongs to one proof.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "primitives/strobe.h"

namespace primitives {

class MerlinTranscript {
 public:
  // Starts a transcript for the protocol named by `label` (its domain separator).
  explicit MerlinTranscript(std::string_view label);

  // REQUIRES: message.size() <= 2^32 - 1 (the framing records a 32-bit length).
  void append_message(std::string_view label, common::ByteSpan message);
  // Appends `value` as 8 little-endian bytes.
  void append_u64(std::string_view label, std::uint64_t value);
  // Fills `out` with challenge bytes bound to everything appended so far and to `label` and
  // out.size(); the challenge is then part of the transcript.
  // REQUIRES: out.size() <= 2^32 - 1.
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);

 private:
  Strobe128 strobe_;
};

}  // namespace primitives
