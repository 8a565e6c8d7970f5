/*
 * Builds the typed errors a runner returns: each function fills a kind, takes the message from its
 * Error(), and passes both to base::MakeKind, with the cause where there is one.
 */
#include "engine/runner.hpp"

namespace zorv::engine {

base::Error NewRefused(int64_t status, bool partway, std::string text) {
  Refused kind{status, partway, std::move(text)};
  // Taken before the move below: inside that call, argument order is unspecified and Text could
  // already be moved out.
  std::string message = kind.Error();
  return base::MakeKind(std::move(kind), std::move(message));
}

base::Error NewUnfound(base::Error cause) {
  // Copies cause, which is still needed as the wrapped error.
  Unfound kind{cause};
  std::string message = kind.Error();
  return base::MakeKind(std::move(kind), std::move(message), std::move(cause));
}

base::Error NewWrongLink(std::string text) {
  WrongLink kind{std::move(text)};
  std::string message = kind.Error();
  return base::MakeKind(std::move(kind), std::move(message));
}

base::Error NewNeedsPlace(std::string text) {
  NeedsPlace kind{std::move(text)};
  // An empty text gives the message "no match", while kind.Text stays empty.
  std::string message = kind.Error();
  return base::MakeKind(std::move(kind), std::move(message));
}

base::Error NewPermanent(base::Error cause) {
  Permanent kind{cause};
  std::string message = kind.Error();
  return base::MakeKind(std::move(kind), std::move(message), std::move(cause));
}

}  // namespace zorv::engine
