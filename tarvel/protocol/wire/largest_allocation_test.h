#pragma once
// Test-only probe: records the largest single heap allocation made while armed on this thread, so
// tests can prove that a declared count does not drive a reservation.

#include <cstddef>

namespace tarvel::wire::testing {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  std::size_t bytes() const;
};

}  // namespace tarvel::wire::testing
