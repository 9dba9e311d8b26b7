#pragma once
// Identifiers and bearer secrets of the merchant service, drawn from the operating system's random
// source (each has a twin taking the source, for known answers). None of them fails.

#include <string>
#include <string_view>

#include "common/random.h"

namespace tarvel::merchant {

// What marks the 56-character text of a live API key; the first 12 characters of a key are its
// display prefix.
inline constexpr std::string_view kAPIKeyMark = "tvl_key_";
inline constexpr std::size_t kAPIKeyPrefixLength = 12;

// `prefix`, "_" and 24 lower-case hex digits of 12 random bytes: "pi_5f0c..." (27 characters for
// "pi"). Every record identifier of the merchant database is made so.
std::string new_id(std::string_view prefix, common::RandomSource& random = common::os_random());

// 48 lower-case hex digits of 24 random bytes: session and e-mail tokens, intent nonces.
std::string new_secret(common::RandomSource& random = common::os_random());

// kAPIKeyMark followed by 48 lower-case hex digits of 24 random bytes.
std::string new_api_key(common::RandomSource& random = common::os_random());

}  // namespace tarvel::merchant
