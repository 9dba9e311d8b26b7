/*
 * Cuts names before handing them to pthread_setname_np, which rejects longer ones instead of
 * truncating them.
 */
#include "common/thread_name.h"

#include <pthread.h>

namespace common {

std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, kMaxThreadNameBytes)); }

void set_current_thread_name(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace common
