/*
 * Holds callers that arrive during curl's set-up until it finishes.
 */
#include "common/curl_init.h"

#include <mutex>

#include <curl/curl.h>

namespace common {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace common
