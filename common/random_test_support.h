#pragma once
// Tests only: a random source that hands out scripted draws, so a test can say which value each
// draw of randomized code gets and how many draws it takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>

#include "common/random.h"

namespace common::testing {

// Hands out the given draws in order, each as little-endian bytes of the length asked for; a draw
// beyond the script, or one that does not fit the bytes asked for, fails the test.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> draws) : draws_(std::move(draws)) {}
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty() || out.size() > 8 || draws_.empty() ||
        (out.size() < 8 && draws_.front() >> (8 * out.size()) != 0)) {
      ADD_FAILURE() << "unexpected draw";
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    std::uint64_t value = draws_.front();
    for (auto& byte : out) {
      byte = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    draws_.pop_front();
    ++used_;
  }
  std::size_t used() const { return used_; }

 private:
  std::deque<std::uint64_t> draws_;
  std::size_t used_ = 0;
};

}  // namespace common::testing
