// Errors as values. An Error is a cheap shared handle: empty means success; otherwise it has a
// message, zero or more wrapped causes and an optional kind record. Fixed failures are single
// shared values compared by identity with Is; kind records are found anywhere in the chain by As.
// Both Error and Result are [[nodiscard]] in a build with ZORV_STRICT_ERRORS on (see
// cmake/zorv.cmake): a returned failure is handled, or ignored explicitly with (void) and a comment
// giving the reason.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The build defines ZORV_NODISCARD_ERRORS as 0 or 1; a tool that compiles a file alone gets the
// strict form.
#if !defined(ZORV_NODISCARD_ERRORS) || ZORV_NODISCARD_ERRORS
#define ZORV_ERRORS_NODISCARD [[nodiscard]]
#else
#define ZORV_ERRORS_NODISCARD
#endif

namespace zorv::base {

class ZORV_ERRORS_NODISCARD Error {
 public:
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included ("" for success).
  const std::string& Message() const;

  // The errors this one wraps (for Is/As), innermost last.
  const std::vector<Error>& Causes() const;

  // The kind record carried by this error itself (not its causes), if any.
  const std::any* Kind() const { return rep_ ? &rep_->kind : nullptr; }

  // Identity: two handles are the same error when they share one record.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Makes an error from its parts. Prefer New, Wrap, Errorf and MakeKind.
  static Error Make(std::string message, std::vector<Error> causes, std::any kind = {});

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::any kind;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that stopped it. In the strict build it is std::expected in every way
// except that a returned Result can't be dropped unnoticed.
#if !defined(ZORV_NODISCARD_ERRORS) || ZORV_NODISCARD_ERRORS
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
#else
template <class T>
using Result = std::expected<T, Error>;
#endif

// Returns a failed Result from an error: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new fixed error with the given text.
Error New(std::string message);

// "context: cause"; returns success unchanged when cause is success.
Error Wrap(Error cause, std::string_view context);

// An error whose text is `message` and which wraps `cause` without adding its text.
Error WrapAs(std::string message, Error cause);

// Joins errors line by line (as Go's errors.Join); success when all are success.
Error Join(const std::vector<Error>& errs);

// Whether err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// An error carrying the kind record `kind`, with the given text and optional cause.
template <class K>
Error MakeKind(K kind, std::string message, Error cause = {}) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), std::any(std::move(kind)));
}

// The first kind record of type K found in err's chain, or nullptr.
template <class K>
const K* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* kind = err.Kind(); kind && kind->has_value()) {
    if (const K* k = std::any_cast<K>(kind)) return k;
  }
  for (const Error& cause : err.Causes()) {
    if (const K* k = As<K>(cause)) return k;
  }
  return nullptr;
}

}  // namespace zorv::base
