/*
 * Turns a key and counter into a decimal code, and checks a given code against three neighbouring
 * time steps. The check maps the time to a step and runs the same generator for its candidates, so
 * generating and checking cannot drift apart.
 */
#include "primitives/totp.h"

#include <array>
#include <cassert>

#include "common/secret.h"
#include "primitives/constant_time.h"
#include "primitives/mac.h"

namespace primitives {

std::string hotp(common::ByteSpan key, std::uint64_t counter, int digits) {
  assert(digits >= 1 && digits <= 9);
  std::array<std::uint8_t, 8> message;
  common::store_be64(message.data(), counter);
  std::array<std::uint8_t, 20> mac = hmac_sha1(key, message);
  common::ZeroOnExit wipe_mac(mac);
  // Dynamic truncation: the low nibble of the last byte picks where 31 bits are read.
  const std::size_t offset = mac[19] & 0x0f;
  // The offset is at most 15, so the last byte read is index 18 of 20; the mask clears the top
  // bit.
  common::Wiped<std::uint32_t> value = common::load_be32(mac.data() + offset) & 0x7fff'ffffu;
  std::string code(static_cast<std::size_t>(digits), '0');
  // Filled from the right: 7081804 with eight digits becomes 07081804.
  for (int i = digits - 1; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value = value / 10;
  }
  return code;
}

std::uint64_t totp_step(std::int64_t unix_seconds) {
  return unix_seconds <= 0 ? 0 : static_cast<std::uint64_t>(unix_seconds / kTotpStepSeconds);
}

bool totp_matches(common::ByteSpan key, std::string_view code, std::int64_t unix_seconds, int digits) {
  if (key.empty() || code.empty()) return false;
  const std::uint64_t step = totp_step(unix_seconds);
  bool matched = false;
  for (const std::uint64_t counter : {step - 1, step, step + 1}) {
    std::string expected = hotp(key, counter, digits);
    matched |= ct::equal(common::as_bytes(expected), common::as_bytes(code));
    // The expected text is itself a working code, so it is wiped before the next round.
    common::secure_zero(expected.data(), expected.size());
  }
  return matched;
}

}  // namespace primitives
