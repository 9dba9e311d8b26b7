#include "common/freed_memory_test.h"

#include <malloc.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace common::testing {
namespace {

std::atomic<const char*> watched{nullptr};
std::size_t watched_size = 0;  // written before `watched` is published
std::atomic<bool> seen{false};

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view text) {
  assert(!text.empty() && watched.load() == nullptr);
  watched_size = text.size();
  seen.store(false);
  watched.store(text.data(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watched.store(nullptr, std::memory_order_release); }

bool FreedMemoryWatch::saw_text() const { return seen.load(); }

}  // namespace common::testing

// Replaces the global allocation functions of the test binary: every plain and nothrow form, so
// that no block allocated through one family is released through the other (sanitizers report such
// mixes). Blocks come from malloc, whose usable size tells how much of a freed block to read.
namespace {

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  namespace watch = common::testing;
  const char* text = watch::watched.load(std::memory_order_acquire);
  if (p != nullptr && text != nullptr && memmem(p, malloc_usable_size(p), text, watch::watched_size) != nullptr) {
    watch::seen.store(true);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
