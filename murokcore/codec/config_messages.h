#pragma once
// The two configuration messages of the start-up sequence: InitConfig (read by murok_init and by
// proof sessions) and CrsConfig (read by murok_load_crs). Both follow the library's wire rules
// (proto_wire/wire.h); the range checks run once, after the last field, and fail with -4.
// Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proto_wire/wire.h"

namespace murok::codec {

// A parameter set as configurations, requests and headers name it: 0 (none given), 1 or 19.
constexpr bool is_known_parameter_set(std::uint32_t set) { return set == 0 || set == 1 || set == 19; }

// The request limit of a proof session, and the cap on what InitConfig may ask for.
inline constexpr std::uint64_t kDefaultMaxRequestBytes = 4194304;  // 4 MiB

struct InitConfig {
  std::uint32_t version = 1;        // field 1: 0 or 1
  std::uint32_t network_id = 0;     // field 2: not validated here
  std::uint32_t parameter_set = 1;  // field 3: 0, 1 or 19
  std::string backend_hint;         // field 4: valid UTF-8
  bool require_backend_hint = false;                      // field 6
  std::uint64_t max_request_bytes = kDefaultMaxRequestBytes;  // field 7: 0 = default, else capped
};

// An empty message gives the defaults. Errors: -11 for malformed wire data; -4 for a hint that is
// not UTF-8, a version above 1, or a parameter set other than 0, 1 and 19.
Expected<InitConfig> decode_init_config(common::ByteSpan message);

struct CrsConfig {
  std::uint32_t version = 0;        // field 1: 0 or 1; checked, not bound
  std::uint32_t network_id = 0;     // field 2
  std::uint32_t parameter_set = 0;  // field 3: 0, 1 or 19
  // Field 6, a Fixed32Value; absent when the field is missing or its value is empty. The seeds
  // (fields 4 and 5, 0 or 32 bytes each) take part only through the digest of the whole message
  // and are not kept.
  std::optional<proto_wire::Value32> crs_id;
};

// Errors: -1 for an empty message; -11 for malformed wire data; the Fixed32Value's codes for field
// 6 (-4 when it is not 32 bytes); -4 for a version above 1, a parameter set other than 0, 1 and 19,
// or a seed that is neither empty nor 32 bytes.
Expected<CrsConfig> decode_crs_config(common::ByteSpan message);

}  // namespace murok::codec
