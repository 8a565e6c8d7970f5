#include "flags.hpp"

#include <array>

#include "base/format.hpp"

namespace zorv::cmd {

namespace {

struct flagDef {
  std::string_view name;
  std::string_view help;
  bool Flags::*field;
};

// In the order the usage text lists them (by name).
constexpr std::array<flagDef, 4> kFlags = {{
    {"at-login", "start in the tray, as the user logs in", &Flags::AtLogin},
    {"background", "start in the tray, without the window", &Flags::Background},
    {"register-browsers", "make the browser extension use this copy of Zorv, then exit",
     &Flags::RegisterBrowsers},
    {"unregister-browsers",
     "undo --register-browsers and starting at login (uninstallers), then exit",
     &Flags::UnregisterBrowsers},
}};

// The texts a flag's value may be, as true and as false.
int boolValue(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return 0;
  }
  return -1;
}

Parsed fail(std::string message) {
  Parsed p;
  p.stop = true;
  p.exit = 2;
  p.err = std::move(message) + "\n" + usage();
  return p;
}

}  // namespace

std::string usage() {
  std::string text = "Usage of zorv:\n";
  for (const flagDef& f : kFlags) text += base::Sprintf("  -%s\n    \t%s\n", f.name, f.help);
  return text;
}

Parsed parseFlags(const std::vector<std::string_view>& args) {
  Parsed parsed;
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(base::Sprintf("bad flag syntax: %s", arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const flagDef* def = nullptr;
    for (const flagDef& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (!def) {
      if (name == "h" || name == "help") {
        Parsed help;
        help.stop = true;
        help.out = usage();
        return help;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    bool on = true;
    if (has_value) {
      int v = boolValue(value);
      if (v < 0) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      on = v == 1;
    }
    parsed.flags.*(def->field) = on;
  }
  return parsed;
}

}  // namespace zorv::cmd
