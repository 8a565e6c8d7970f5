// The command line of zorv: four on-or-off flags, each written -name or --name, optionally with
// =true or =false. The usual flag rules apply: parsing stops at the first argument that is not a
// flag or after "--"; -h and -help (either dash form) ask for the usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::cmd {

struct Flags {
  bool Background = false;          // "background"
  bool AtLogin = false;             // "at-login"
  bool RegisterBrowsers = false;    // "register-browsers"
  bool UnregisterBrowsers = false;  // "unregister-browsers"
};

// What parsing ended in: go on with flags, or end the program with exit and the texts for
// standard output and standard error.
struct Parsed {
  Flags flags;
  bool stop = false;
  int exit = 0;  // 0 after a help request, 2 for a malformed command line
  std::string out;
  std::string err;
};

// Parses the arguments after the program's name.
Parsed parseFlags(const std::vector<std::string_view>& args);

// Every flag with its help text.
std::string usage();

}  // namespace zorv::cmd
