#pragma once
// A std::vector whose storage is overwritten with zeros before it goes back to the heap, on
// release and on every reallocation. Witness amounts, AEAD ciphertexts and note contexts live in
// these so no copy of them outlives its owner in freed memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/secret.h"

namespace murok::proofs {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    common::secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;
using WipedBytes = WipedVector<std::uint8_t>;

}  // namespace murok::proofs
