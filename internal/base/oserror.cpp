/*
 * Builds errors whose text and Errno record come from the same number, with the operation and
 * paths set before the system's wording, so that ErrnoOf can read back the number behind the
 * message.
 */
#include "base/oserror.hpp"

#include <cstring>

namespace zorv::base {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  // Two capitals in a row mark an abbreviation, which keeps its case; "No such file" has only one
  // and becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SystemError(int code) { return MakeKind(Errno{code}, ErrnoText(code)); }

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(code);
  return MakeKind(Errno{code}, std::move(text));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code) {
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  text += ": ";
  text += ErrnoText(code);
  return MakeKind(Errno{code}, std::move(text));
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e ? e->code : 0;
}

}  // namespace zorv::base
