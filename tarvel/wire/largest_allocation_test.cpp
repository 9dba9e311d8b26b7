#include "tarvel/wire/largest_allocation_test.h"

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
void* operator new(std::size_t size) {
  using namespace tarvel::wire::testing;
  if (armed && size > largest) largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
