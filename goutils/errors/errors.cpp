/*
 * Builds errors as chains of immutable, shared nodes: each wrap makes a new node with the complete
 * text, a pointer to the cause's node and the cause's kind. Copies share one node, whose address
 * is the error's identity.
 */
#include "goutils/errors/errors.h"

namespace goutils::errors {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, kind})) {}

Error Error::WithKind(ErrorKind kind) const {
  if (rep_->kind == kind) return *this;
  // The new node links to this error's cause, not to this error, so Is(*this) is false for the
  // result.
  return Error(std::make_shared<const Rep>(Rep{rep_->text, rep_->cause, kind}));
}

std::optional<Error> Error::Cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(const Error& target) const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, cause.rep_->kind}));
}

}  // namespace goutils::errors
