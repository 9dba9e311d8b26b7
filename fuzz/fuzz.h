#pragma once
// What every fuzz target shares: the entry point's signature, a check that turns a broken property
// into a crash (which both libFuzzer and the replay driver report with the input that caused it),
// and a splitter that carves typed values out of the fuzzer's bytes.
//
// A target is one .cpp file in this folder defining LLVMFuzzerTestOneInput; its seed inputs live in
// corpus/<file name without .cpp>/ and its dictionary, where the format has tags, in
// dict/<file name>.dict. Targets never keep state between calls except caches built once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarvel::fuzz {

// True when `result` holds a value equal to `value` (results whose error type has no == compare so).
template <typename Result, typename T>
bool holds(const Result& result, const T& value) {
  return result.has_value() && *result == value;
}

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

// Carves an input into parts front to back. Reads past the end give zeros and empty spans, so every
// input, however short, maps to some call of the code under test.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t u8() { return rest_.empty() ? 0 : take(1)[0]; }
  std::uint16_t u16() {
    const std::uint8_t low = u8();  // two statements: the order of operands in one expression is unspecified
    return std::uint16_t(low | u8() << 8);
  }
  bool flag() { return (u8() & 1) != 0; }
  // The next `n` bytes, or all that is left when fewer remain.
  common::ByteSpan take(std::size_t n) {
    const auto part = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(part.size());
    return part;
  }
  // A part whose length is the next byte (0..255).
  common::ByteSpan short_part() { return take(u8()); }
  common::ByteSpan rest() { return take(rest_.size()); }
  bool empty() const { return rest_.empty(); }
  static std::string_view text(common::ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  common::ByteSpan rest_;
};

}  // namespace tarvel::fuzz

// Checks a property of the code under test (a round trip, an untouched output); never input.
#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::tarvel::fuzz::check_failed(__FILE__, __LINE__, #condition))
