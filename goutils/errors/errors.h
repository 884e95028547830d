// The error value: a message with an optional cause.
//
// An Error is cheap to copy (it shares an immutable representation), so it can
// be returned by value, stored in std::expected and sent across threads.
// Two copies of one error are the same error for Is().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace goutils::errors {

// What kind of failure an error reports, for callers that must tell failures
// apart without reading texts. A wrapping error has the kind of its cause.
enum class ErrorKind : std::uint8_t {
  kUnspecified,
  kCanceled,   // the operation was stopped on request (a stop, not a failure of its own)
  kStatus,     // a peer answered with a failing status
  kTransport,  // the exchange with a peer failed (limits, protocol, TLS)
  // The peer could not be reached or stopped answering, for now: a refused
  // or reset connection, a time-out, a name that does not resolve, a
  // connection closed before the answer. Worth trying again later.
  kUnreachable,
  kDecode,     // an answer could not be read into its target
};

class Error {
 public:
  // A new error without a cause whose text is `message`.
  explicit Error(std::string message);
  // A new error without a cause, of the given kind.
  Error(std::string message, ErrorKind kind);

  // The full text: the context, then ": " and the cause's text for each cause.
  const std::string& Text() const noexcept { return rep_->text; }
  // Same as Text(); lets an Error be handed to anything that prints errors.
  const std::string& Message() const noexcept { return rep_->text; }

  // The wrapped cause, or nullopt when this error has none.
  std::optional<Error> Cause() const;

  // True when this error or any error in its cause chain is `target`
  // (the same value, not merely the same text).
  bool Is(const Error& target) const noexcept;

  // The kind given when the innermost error was made; Wrap and WithCause keep it.
  ErrorKind Kind() const noexcept { return rep_->kind; }
  // An error with the same text and cause as this one, of `kind` (a new
  // error for Is()).
  Error WithKind(ErrorKind kind) const;

  // Wrap: an error whose text is "context: <cause text>" and whose cause is `cause`.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose text is exactly `text` and whose cause is `cause`
  // (what Errorf makes of a format with %w).
  static Error WithCause(std::string text, const Error& cause);

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    ErrorKind kind = ErrorKind::kUnspecified;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// An operation that can fail but yields no value: nullopt means success.
using Status = std::optional<Error>;

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline Error New(std::string message) { return Error(std::move(message)); }
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error::Wrap(context, cause);
}

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace goutils::errors
