#include "tarvel/protocol/wire/largest_allocation_test.h"

#include <cstdlib>
#include <new>

namespace tarvel::wire::testing {
namespace {
thread_local bool armed = false;
thread_local std::size_t largest = 0;
}  // namespace

LargestAllocation::LargestAllocation() {
  largest = 0;
  armed = true;
}
LargestAllocation::~LargestAllocation() { armed = false; }
std::size_t LargestAllocation::bytes() const { return largest; }

}  // namespace tarvel::wire::testing

// Replaces the global allocation functions of the test binary; they only add the bookkeeping.
// Every plain and nothrow form is replaced, so that no allocation made through one family is
// released through the other (sanitizers report such mixes).
namespace {
void* counted_malloc(std::size_t size) noexcept {
  using namespace tarvel::wire::testing;
  if (armed && size > largest) largest = size;
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
