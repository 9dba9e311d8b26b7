/*
 * Keeps two process-wide atomic counters, the live bytes and their peak, by measuring a block with
 * malloc_usable_size when it is allocated and again just before it is freed, so the same figure is
 * added and later subtracted.
 */
#include "bench/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(void* block) {
  if (block == nullptr) return;
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  std::size_t peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as large.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(block);
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace bench {

std::size_t live_allocated_bytes() { return live_bytes.load(); }
void reset_allocation_peak() { peak_bytes.store(live_bytes.load()); }
std::size_t allocation_peak() { return peak_bytes.load(); }

}  // namespace bench
