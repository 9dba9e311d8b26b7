/*
 * Closes an owned descriptor and words system errors in lower case.
 */
#include "common/posix.h"

#include <unistd.h>

#include <cstring>

namespace common {

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 first, so even a failed close is never retried.
  return ::close(std::exchange(fd_, -1));
}

std::string lower_first(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

std::string system_error_text(int error_number) { return lower_first(std::strerror(error_number)); }

}  // namespace common
