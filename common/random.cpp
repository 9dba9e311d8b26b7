/*
 * Supplies random bytes from the operating system and turns draws from a RandomSource into
 * unbiased integers below a bound.
 */
#include "common/random.h"

#include <sys/random.h>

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
        // A signal interrupted the call before it delivered bytes, so the same request is made
        // again.
        if (errno == EINTR) continue;
        std::fputs("fatal: operating system random source failed\n", stderr);
        std::abort();
      }
      // getrandom may return fewer bytes than asked, so the loop continues after them.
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
  // Draws at or above the largest multiple of n below 2^64 would favour the small results.
  const std::uint64_t limit = std::uint64_t(0) - (std::uint64_t(0) - n) % n;
  for (;;) {
    std::uint8_t bytes[8];
    source.fill(bytes);
    const std::uint64_t draw = load_le64(bytes);
    // A limit of 0 stands for 2^64: n divides it evenly and every draw counts. For n = 10 the
    // limit is 2^64 - 6.
    if (limit == 0 || draw < limit) return draw % n;
  }
}

}  // namespace common
