#pragma once
// Memory that holds secrets (keys, witnesses, shared secrets, passwords) is wiped before it is
// released. Bytes of a fixed size live in SecretBytes, text in SecretString, fixed objects and
// struct members in Wiped<T> (or under a ZeroOnExit), copyable byte records in WipedBytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common {

// Overwrites memory in a way the optimiser may not remove.
void secure_zero(void* data, std::size_t size);

// A move-only, fixed-size byte buffer that zeroes its contents when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> data);
  ~SecretBytes() { reset(); }

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  // Zeroes and frees the contents; the buffer becomes empty.
  void reset();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Wipes a fixed object (a key array, a polynomial) when the guard leaves scope.
template <typename T>
class ZeroOnExit {
 public:
  explicit ZeroOnExit(T& object) : object_(object) {}
  ~ZeroOnExit() { secure_zero(&object_, sizeof(T)); }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  T& object_;
};

// A member that holds a secret and wipes it when released. A struct declares its secret members with
// it and keeps the rule of zero: copies and moves are plain copies, and every copy wipes itself.
// T is trivially copyable: an integer, or a class such as an array of them. A Wiped<class> is that
// class (it derives from it), so member access, ranges and template deduction work unchanged; a
// Wiped<integer> converts to and from the integer.
template <typename T>
class Wiped;

template <typename T>
  requires std::is_class_v<T> && std::is_trivially_copyable_v<T>
class Wiped<T> : public T {
 public:
  Wiped() : T{} {}
  Wiped(const T& value) : T(value) {}
  Wiped(const Wiped&) = default;
  Wiped& operator=(const Wiped&) = default;
  Wiped& operator=(const T& value) {
    T::operator=(value);
    return *this;
  }
  ~Wiped() { secure_zero(static_cast<T*>(this), sizeof(T)); }
};

template <typename T>
  requires std::is_arithmetic_v<T>
class Wiped<T> {
 public:
  Wiped() = default;
  Wiped(T value) : value_(value) {}
  Wiped(const Wiped&) = default;
  Wiped& operator=(const Wiped&) = default;
  ~Wiped() { secure_zero(&value_, sizeof value_); }

  operator T() const { return value_; }
  Wiped& operator+=(T delta) {
    value_ += delta;
    return *this;
  }
  Wiped& operator-=(T delta) {
    value_ -= delta;
    return *this;
  }

 private:
  T value_{};
};

// An allocator that wipes memory before it is released, for copyable containers of secrets. A vector
// that grows moves its contents to new memory and wipes the old block, so no copy is left behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// A copyable vector of secrets (witness amounts, a spend secret inside a record that is copied).
template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;
using WipedBytes = WipedVector<std::uint8_t>;

// Secret text: a password, the 24 words, a token, a key in hex. Every byte lives in memory that is
// wiped before it is freed, at release, at clear() and whenever the text outgrows its buffer; the
// object itself holds no byte of the text (a std::string keeps texts of up to 15 bytes inside the
// object, where no allocator sees them, and passwords of 8 to 15 bytes are common). A copy is a
// secret of its own, wiped the same way; a moved-from string is empty.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : chars_(text.begin(), text.end()) {}

  // The text, valid until the string next changes.
  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  std::size_t size() const { return chars_.size(); }
  bool empty() const { return chars_.empty(); }

  void reserve(std::size_t size) { chars_.reserve(size); }
  void append(std::string_view text) { chars_.insert(chars_.end(), text.begin(), text.end()); }
  void push_back(char c) { chars_.push_back(c); }
  // Wipes the text; the string becomes empty.
  void clear();

  // Not constant time: for texts a caller may compare in the open (a password and its confirmation).
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }

 private:
  WipedVector<char> chars_;
};

}  // namespace common
