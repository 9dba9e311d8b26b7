#include "common/random.h"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/bytes.h"

namespace common {
namespace {

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fputs("fatal: operating system random source failed\n", stderr);
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

std::uint64_t random_below(RandomSource& source, std::uint64_t n) {
  assert(n > 0 && "empty random range");
  if (n == 1) return 0;
  // Draw exactly the bits n - 1 needs (whole bytes, the excess high bits masked off) and draw again
  // while the value is not below n: every value below n is equally likely, and fewer than half of
  // the draws are refused.
  const int bits = std::bit_width(n - 1);
  const std::size_t byte_count = static_cast<std::size_t>((bits + 7) / 8);
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::array<std::uint8_t, 8> bytes{};
  for (;;) {
    source.fill(std::span(bytes).first(byte_count));
    const std::uint64_t value = load_le64(bytes.data()) & mask;
    if (value < n) return value;
  }
}

}  // namespace common
