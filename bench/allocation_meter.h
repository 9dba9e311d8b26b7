#pragma once
// Benchmarks only: the bytes that operator new has handed out in this process and not yet taken
// back, and their high-water mark, so that a benchmark measures the peak memory of a step rather
// than what is left after it. The whole bench program counts through one replacement of the
// global operator new (allocation_meter.cpp).

#include <cstddef>

namespace bench {

std::size_t live_allocated_bytes();
// Starts a new high-water mark at the bytes live now.
void reset_allocation_peak();
std::size_t allocation_peak();

}  // namespace bench
