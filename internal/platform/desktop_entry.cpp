#include "platform/desktop_entry.hpp"

#include "base/ascii.hpp"

namespace zorv::platform::detail {

namespace {

std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

bool ExecSpecial(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

std::map<std::string, std::string> keyFileGroup(std::string_view text, std::string_view group) {
  std::map<std::string, std::string> keys;
  bool inside = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::AsciiTrim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inside = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::AsciiTrim(line.substr(0, eq)));
    keys.try_emplace(key, UnescapeValue(base::AsciiTrim(line.substr(eq + 1))));
  }
  return keys;
}

std::string execProgram(std::string_view exec) {
  exec = base::AsciiTrim(exec);
  std::string program;
  if (!exec.empty() && exec.front() == '"') {
    size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; i++) {
      if (exec[i] == '\\' && i + 1 < exec.size() && ExecSpecial(exec[i + 1])) i++;
      program += exec[i];
    }
    if (i == exec.size()) return "";  // no closing quote
  } else {
    program = std::string(exec.substr(0, exec.find_first_of(" \t")));
  }
  std::string out;
  for (size_t i = 0; i < program.size(); i++) {
    out += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') i++;
  }
  return out;
}

std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (ExecSpecial(c)) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace zorv::platform::detail
