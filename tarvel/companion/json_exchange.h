#pragma once
// How every companion handler reads its request and writes its answer, and the wallet derivation
// two handlers share.
//
// Reading: only a POST whose media type is application/json has its body read, and only its first
// 32 MiB (a longer body reads as if it ended there). The first JSON value of the body fills the
// target record (members matched to keys without regard to letter case, the last one winning,
// unknown members ignored, a value of the wrong type failing); what follows it is never read.
// Failures quote no byte of the request, because their text is answered and may be logged.
//
// Writing: one compact JSON text and a final newline, the members of the top-level map in ascending
// byte order of their keys, < > & U+2028 U+2029 escaped inside strings.
//
// Thread-safe: nothing here keeps state.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_object.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::companion {

// The method is not exactly "POST" ("post" is not).
inline constexpr common::Sentinel kPostRequiredError{"POST required"};
// A POST whose Content-Type is not application/json (parameters such as a charset are allowed).
// Pages of any origin may POST plain text without asking first; a JSON POST from a foreign page is
// preceded by a preflight that the browser lets fail.
inline constexpr common::Sentinel kJsonContentTypeError{"content type must be application/json"};

// The body of a POST with a JSON media type, at most its first 32 MiB. Errors: kPostRequiredError
// (nothing read), kJsonContentTypeError (nothing read), the connection's read error.
[[nodiscard]] common::Result<std::string> read_client_body(common::http::Exchange& exchange);

// Fills `target` from the first JSON value of `body`; nothing after that value is read. Errors:
// json_view::kEmptyStreamError ("EOF"), common::kUnexpectedEofError ("unexpected EOF", also for a
// body cut at the cap), the syntax errors of json_view::read_first, and type mismatches without the
// number that did not fit ("json: cannot unmarshal number into Go value of type uint64").
template <typename T>
[[nodiscard]] common::Status decode_client_json(std::string_view body, T& target);

// decode_client_json of read_client_body's bytes, which are wiped afterwards. Errors: those of
// read_client_body, then those of decode_client_json.
template <typename T>
[[nodiscard]] common::Status read_client_json(common::http::Exchange& exchange, T& target);

// The answer to a failed read: 415 for kJsonContentTypeError, 400 otherwise, with the error object.
common::http::Response reader_failure(const common::Error& error);

// Every handler answers one JSON object; as a map, its members are written in byte order of keys.
using AnswerValue = common::JsonMember;
using Answer = common::JsonObject;
using common::nested_json;

// `answer` with `status`, "Content-Type" "application/json", compact, with a final newline.
common::http::Response client_json(unsigned status, const Answer& answer);
// client_json of an answer that carries a secret (a new wallet's words): written without leaving a
// copy in freed memory, and wiped by the server once sent. Its secret members hold views into the
// caller's SecretString (AnswerValue::nested of a std::string_view), not copies.
common::http::Response client_secret_json(unsigned status, const Answer& answer);
// {"error": message} with `status`.
common::http::Response client_error(unsigned status, std::string_view message);

// The ring wallet of `mnemonic` under the production parameter set (the one this build knows: a
// network named in a request selects nothing). The words are split at runs of white space and
// joined by single spaces before the wallet derives them. Errors: the parameter set's, then the
// wallet's unchanged ("wallet mnemonic requires 24 words", "wallet mnemonic contains unknown word",
// "wallet mnemonic checksum mismatch", ...).
[[nodiscard]] common::Result<wallet::RingWalletConfig> derive_client_config(std::string_view mnemonic);
// The words of `text` (split at runs of white space) joined by single spaces.
common::SecretString joined_words(std::string_view text);

// ---- template implementation ----

namespace detail {
// The decoder's errors without the input they would quote.
common::Error without_input(common::Error error);
}  // namespace detail

template <typename T>
common::Status decode_client_json(std::string_view body, T& target) {
  auto value = common::json_view::read_first(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto bound = common::json_view::decode(*value, target); !bound) {
    return std::unexpected(detail::without_input(std::move(bound.error())));
  }
  return {};
}

template <typename T>
common::Status read_client_json(common::http::Exchange& exchange, T& target) {
  auto body = read_client_body(exchange);
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = decode_client_json(*body, target);
  common::secure_zero(body->data(), body->size());
  return decoded;
}

}  // namespace tarvel::companion
