#include "tarvel/companion/json_exchange.h"

#include <utility>

#include "common/strings.h"
#include "tarvel/companion/limits.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

// The media type of a Content-Type value: what comes before its parameters, trimmed.
bool is_json_media_type(std::string_view content_type) {
  const std::string_view media = common::trim_space(content_type.substr(0, content_type.find(';')));
  return common::equal_fold_ascii(media, "application/json");
}

}  // namespace

common::Result<std::string> read_client_body(http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  if (request.method != "POST") return common::fail(kPostRequiredError);
  if (!is_json_media_type(request.headers.get("Content-Type").value_or(""))) return common::fail(kJsonContentTypeError);
  return exchange.read_body_prefix(kRequestBodyCap);
}

namespace detail {

common::Error without_input(common::Error error) {
  // A number that does not fit is the one value a type mismatch quotes: "json: cannot unmarshal
  // number 5.9 into Go value of type int64". Number literals hold no space, so the quoted text
  // ends at the first one.
  static constexpr std::string_view kNumberMismatch = "json: cannot unmarshal number ";
  const std::string& text = error.message();
  if (!text.starts_with(kNumberMismatch)) return error;
  const std::size_t end = text.find(' ', kNumberMismatch.size());
  if (end == std::string::npos) return error;
  return common::Error(std::string(kNumberMismatch.substr(0, kNumberMismatch.size() - 1)) + text.substr(end));
}

}  // namespace detail

http::Response reader_failure(const common::Error& error) {
  return client_error(error.is(kJsonContentTypeError) ? 415 : 400, error.message());
}

http::Response client_json(unsigned status, const Answer& answer) {
  http::Response response{.status = status};
  response.headers.set("Content-Type", "application/json");
  response.body = nested_json(answer).text;
  response.body.push_back('\n');
  return response;
}

http::Response client_secret_json(unsigned status, const Answer& answer) {
  common::JsonWriter writer;
  writer.wipe_outgrown_buffers().value(answer);
  writer.reserve(1);  // the final newline, appended without moving the text
  http::Response response{.status = status, .wipe_body = true};
  response.headers.set("Content-Type", "application/json");
  response.body = writer.finish().value_or("null");
  response.body.push_back('\n');
  return response;
}

http::Response client_error(unsigned status, std::string_view message) {
  return client_json(status, Answer{{"error", message}});
}

common::Result<wallet::RingWalletConfig> derive_client_config(std::string_view mnemonic) {
  auto chain_params = params::active(params::process_env());
  if (!chain_params) return std::unexpected(std::move(chain_params.error()));
  return wallet::ring_wallet_config_from_mnemonic(&*chain_params, joined_words(mnemonic).view());
}

common::SecretString joined_words(std::string_view text) {
  common::SecretString words;
  words.reserve(text.size());
  for (const std::string_view word : common::fields(text)) {
    if (!words.empty()) words.push_back(' ');
    words.append(word);
  }
  return words;
}

}  // namespace tarvel::companion
