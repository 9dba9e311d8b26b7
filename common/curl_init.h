#pragma once
// For the .cpp files that use libcurl: its global set-up, which must run before the first handle
// is made and must not race with other curl calls, done once per process. libcurl itself stays out
// of this header.

namespace common {

// Runs curl_global_init once; later calls return at once. Safe from any thread.
void init_curl_once();

}  // namespace common
