#pragma once
// Benchmarks only: the bytes that operator new has handed out in this process and not yet taken
// back, and their high-water mark, so that a benchmark measures the peak memory of a step rather
// than what is left after it. The whole bench program counts through one replacement of the
// global operator new (allocation_meter.cpp).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace bench {

std::size_t live_allocated_bytes();
// Starts a new high-water mark at the bytes live now.
void reset_allocation_peak();
std::size_t allocation_peak();

// One benchmark iteration over what a server hands its handler: a copy of `body`, made while the
// timing is paused, passed to `step`, which returns false to end the run (having called
// state.SkipWithError). Gives the peak of memory allocated during the step, the copy included, as
// a multiple of the body's size; nullopt when the step failed.
template <typename Step>
std::optional<double> peak_over_body(benchmark::State& state, const std::string& body, Step step) {
  state.PauseTiming();
  std::string copy = body;
  const std::size_t before = live_allocated_bytes() - copy.capacity() - 1;
  reset_allocation_peak();
  state.ResumeTiming();
  if (!step(std::move(copy))) return std::nullopt;
  return double(allocation_peak() - before) / double(body.size());
}

}  // namespace bench
