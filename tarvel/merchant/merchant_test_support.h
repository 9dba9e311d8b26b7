#pragma once
// Tests only: random sources that hand out scripted values, so draws can be pinned.

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>

#include "common/bytes.h"
#include "common/random.h"

namespace tarvel::merchant::testing {

// Hands out the given bytes in order; running out is a fault of the test.
class ScriptedRandom final : public common::RandomSource {
 public:
  explicit ScriptedRandom(common::Bytes bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Appends a 64-bit draw as common::random_below reads it (little-endian).
  ScriptedRandom& draw(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size()) throw std::logic_error("scripted random source ran out");
    for (auto& byte : out) {
      byte = bytes_.front();
      bytes_.pop_front();
    }
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

}  // namespace tarvel::merchant::testing
