#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

}  // namespace common
