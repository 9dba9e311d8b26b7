#pragma once
// Reading the JSON bodies of the merchant web API as its handlers expect: the first JSON value of
// the body is read and nothing after it (a streaming decoder's reading), keys are matched without
// regard to letter case, unknown keys are ignored, and a value of the wrong kind is a failure. The
// listener's request chain caps every body and answers a longer one 413 itself, so these readers
// set no limit of their own.
//
// Bodies may carry wallet secrets (a mnemonic): the body text is zeroed once decoded, and fields
// read as common::SecretString land in wiped memory only.

#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_view.h"

namespace tarvel::merchant {

// How a body without any JSON value is taken.
enum class EmptyBody { refused, accepted };

// Reads the body and hands its first JSON value to `decode` (which reads it with json_view::Fields
// and returns finish()). False after answering 400 {"error":"bad json"} when the body cannot be
// read or holds no valid first value, or `decode` fails; nothing is answered when the request chain
// refused the body as too large. An empty body (white space only) gives `decode` a null value when
// accepted.
bool decode_json_body(common::http::Exchange& exchange,
                      const std::function<common::Status(common::json_view::Value)>& decode,
                      EmptyBody empty = EmptyBody::refused);

}  // namespace tarvel::merchant
