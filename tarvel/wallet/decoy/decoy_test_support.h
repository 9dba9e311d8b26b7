#pragma once
// Tests only: a fast deterministic random stream (SplitMix64), so randomized draws can be repeated.

#include <cstdint>
#include <span>

#include "common/random.h"

namespace tarvel::decoy::testing {

class SplitMixRandom final : public common::RandomSource {
 public:
  explicit SplitMixRandom(std::uint64_t seed = 7) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (left_ == 0) {
        state_ += 0x9e3779b97f4a7c15;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      byte = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_, word_ = 0;
  int left_ = 0;
};

}  // namespace tarvel::decoy::testing
