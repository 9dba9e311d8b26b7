#include "tarvel/merchant/http/json_list.h"

namespace tarvel::merchant::json_list_detail {

bool ArrayStream::start() {
  common::http::Headers headers;
  headers.set("Content-Type", "application/json");
  if (!exchange_.respond_stream(200, std::move(headers))) return false;
  pending_.assign(1, '[');  // not = "[": g++ 12 warns of an overlap that cannot happen (-Wrestrict)
  return true;
}

bool ArrayStream::add(const common::Result<std::string>& element) {
  if (!element) return false;
  // An element sits one level deep: each of its lines is indented by two more spaces (a text holds
  // no line feed of its own: JSON escapes it).
  pending_ += empty_ ? "\n  " : ",\n  ";
  empty_ = false;
  for (const char c : *element) {
    pending_ += c;
    if (c == '\n') pending_ += "  ";
  }
  return true;
}

bool ArrayStream::send() {
  const bool sent = exchange_.write_stream(pending_).has_value();
  pending_.clear();
  return sent;
}

void ArrayStream::finish() {
  pending_ += empty_ ? "]\n" : "\n]\n";
  (void)send();
}

}  // namespace tarvel::merchant::json_list_detail
