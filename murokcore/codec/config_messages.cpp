/*
 * Decodes the two start-up configuration messages by walking their wire fields once and filling a
 * struct that starts from its defaults, so an absent field keeps its default and a repeated one
 * replaces the earlier value. A bad hint or CRS id fails inside the walk with its own code, while
 * version, parameter set and seed sizes are judged after it, on the values that remained. Neither
 * decoder keeps state between calls.
 */
#include "murokcore/codec/config_messages.h"

#include <algorithm>

#include "common/unicode.h"

namespace murok::codec {
namespace {

using proto_wire::Field;

}  // namespace

Expected<InitConfig> decode_init_config(common::ByteSpan message) {
  InitConfig config;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(1)) config.version = std::uint32_t(f.varint);
    if (f.is_varint(2)) config.network_id = std::uint32_t(f.varint);
    if (f.is_varint(3)) config.parameter_set = std::uint32_t(f.varint);
    if (f.is_bytes(4)) {
      const std::string_view hint(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      // Each hint is checked as it is met, so a malformed one fails the message even if a valid
      // one follows.
      if (!common::is_valid_utf8(hint)) return MUROK_MP_ERR_DOMAIN;
      config.backend_hint.assign(hint);
    }
    if (f.is_varint(6)) config.require_backend_hint = f.varint != 0;
    if (f.is_varint(7)) {
      // A sender can lower the limit but not raise it: 1000 stays 1000, while 33554432 becomes
      // 4194304.
      config.max_request_bytes = f.varint == 0 ? kDefaultMaxRequestBytes : std::min(f.varint, kDefaultMaxRequestBytes);
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (config.version > 1 || !is_known_parameter_set(config.parameter_set)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return config;
}

Expected<CrsConfig> decode_crs_config(common::ByteSpan message) {
  if (message.empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  CrsConfig config;
  std::size_t seed_a_size = 0;
  std::size_t seed_h_size = 0;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(1)) config.version = std::uint32_t(f.varint);
    if (f.is_varint(2)) config.network_id = std::uint32_t(f.varint);
    if (f.is_varint(3)) config.parameter_set = std::uint32_t(f.varint);
    if (f.is_bytes(4)) seed_a_size = f.bytes.size();
    if (f.is_bytes(5)) seed_h_size = f.bytes.size();
    if (f.is_bytes(6)) {
      // An empty value is no error but an empty optional, and it clears an id set by an earlier
      // field 6.
      auto id = proto_wire::decode_fixed_32_value(f.bytes);
      if (!id) return id.error();
      config.crs_id = *id;
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  const auto seed_size_ok = [](std::size_t size) { return size == 0 || size == 32; };
  if (config.version > 1 || !is_known_parameter_set(config.parameter_set) || !seed_size_ok(seed_a_size) ||
      !seed_size_ok(seed_h_size)) {
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  return config;
}

}  // namespace murok::codec
