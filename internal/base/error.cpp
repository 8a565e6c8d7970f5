#include "base/error.hpp"

namespace zorv::base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Error::Make(std::string message, std::vector<Error> causes, std::any kind) {
  Error err;
  err.rep_ =
      std::make_shared<const Rep>(Rep{std::move(message), std::move(causes), std::move(kind)});
  return err;
}

Error New(std::string message) { return Error::Make(std::move(message), {}); }

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::Make(std::move(text), {std::move(cause)});
}

Error WrapAs(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Make(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace zorv::base
