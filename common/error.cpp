#include "common/error.h"

namespace common {

Error Error::sentinel(std::string text) {
  // Each sentinel owns a distinct cell; copies share it, so its address is their identity.
  Error error(std::move(text));
  error.identity_ = std::make_shared<const int>(0);
  return error;
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string text = fmt::format("{}: {}", context, cause.text_);
  return with_cause(std::move(text), std::move(cause));
}

Error Error::with_cause(std::string text, Error cause) {
  Error error(std::move(text));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

bool Error::is(const Error& target) const {
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace common
