/*
 * Implements the wiping and ownership transfer behind the secret buffers.
 */
#include "common/secret.h"

#include <cstring>
#include <utility>

namespace common {

void secure_zero(void* data, std::size_t size) {
  if (size != 0) explicit_bzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size) : data_(new std::uint8_t[size]()), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> data) : SecretBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_.get(), data.data(), data.size());
}

// The size must become 0 along with the moved pointer, or the source's reset would wipe through
// null.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretString::clear() {
  // Wiped first, while size() still covers the text; clear() on the vector only drops the elements
  // and keeps the memory.
  secure_zero(chars_.data(), chars_.size());
  chars_.clear();
}

void SecretBytes::reset() {
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace common
