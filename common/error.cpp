/*
 * Builds chains of errors and searches them: wrapping or marking adds an outer layer that holds
 * its cause by shared pointer, and lookups walk from the outermost layer inward.
 */
#include "common/error.h"

namespace common {

Error Error::wrap(std::string_view context, Error cause) {
  // Formatted first, because the next line moves `cause` away.
  std::string text = fmt::format("{}: {}", context, cause.text_);
  return with_cause(std::move(text), std::move(cause));
}

Error Error::with_cause(std::string text, Error cause) {
  Error error(std::move(text));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::marked(const Sentinel& mark, Error error) {
  Error marked(error.text_);
  marked.identity_ = &mark;
  marked.cause_ = std::make_shared<const Error>(std::move(error));
  return marked;
}

bool Error::is(const Sentinel& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == &target) return true;
  }
  return false;
}

const void* Error::value_marked(const Sentinel& mark) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // A layer with the mark but no value is passed over, and the search goes deeper.
    if (e->identity_ == &mark && e->value_ != nullptr) return e->value_.get();
  }
  return nullptr;
}

}  // namespace common
