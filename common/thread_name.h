#pragma once
// Names the calling thread for debuggers, `top -H` and /proc/<pid>/task/*/comm. Linux keeps at most
// 15 bytes of a name, so longer names are cut to their first 15 bytes (never refused).

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the system keeps it: `name` cut to kMaxThreadNameBytes.
std::string os_thread_name(std::string_view name);

// Best effort: a name the system refuses leaves the thread unnamed.
void set_current_thread_name(std::string_view name);

}  // namespace common
