// Errors of failed system calls, written as the program writes every such failure
// ("open /a/b: no such file or directory", "rename /a /b: permission denied") and carrying the
// error number as their kind record, so callers test the cause through any wrapping.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::base {

// The error number of a failed system call.
struct Errno {
  int code = 0;
};

// The system's text for an error number, starting with a lower-case letter.
std::string ErrnoText(int code);

// The system's text for code, carrying Errno{code}: for failures of calls that name no path
// (wrapped with %w into the message that says what was being done).
Error SystemError(int code);

// "op path: text", carrying Errno{code}.
Error PathError(std::string_view op, std::string_view path, int code);

// "op from to: text", carrying Errno{code}.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code);

// The first error number in err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace zorv::base
