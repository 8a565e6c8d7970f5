// The records' interfaces of the page's generated TypeScript (TypeScript in json.hpp).
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "base/json.hpp"

namespace zorv::base::json {

namespace {

// A record's mark in a type's text until Resolve names it: its mangled name between two control
// characters that no type's text holds otherwise.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';

std::string demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// The parts of a qualified name, split at "::" outside template arguments.
std::vector<std::string> parts(std::string_view qualified) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (size_t i = 0; i < qualified.size(); i++) {
    char c = qualified[i];
    if (c == '<') depth++;
    if (c == '>') depth--;
    if (depth == 0 && qualified.substr(i, 2) == "::") {
      out.emplace_back();
      i++;
      continue;
    }
    out.back() += c;
  }
  return out;
}

// A TypeScript name made of a C++ name: letters, digits and "_".
std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

// Names the page's own code or the generated file's helpers already use.
const std::set<std::string, std::less<>> kTaken = {"Array", "Date",   "Error",   "Given",
                                                   "Map",   "Object", "Promise", "Record",
                                                   "Set",   "String", "Number",  "Boolean"};

}  // namespace

std::string TsKey(std::string_view key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '$')) {
      plain = false;
    }
  }
  if (plain) return std::string(key);
  std::string out;
  AppendQuoted(out, key);
  return out;
}

std::string TypeScript::Named(const std::type_info& type,
                              const std::function<std::string()>& fields) {
  std::string mangled = type.name();
  if (!records_.contains(mangled)) {
    // Known before its fields are made, so that a record that holds itself ends.
    records_[mangled].qualified = demangled(mangled.c_str());
    std::string made = fields();
    records_[mangled].fields = std::move(made);
  }
  return std::string(1, kOpen) + mangled + kClose;
}

bool TypeScript::NamesRecord(std::string_view text) {
  return text.find(kOpen) != std::string_view::npos;
}

std::string TypeScript::Resolve(std::string_view text) const {
  // Each record's own name, qualified by its enclosing names while two records share it.
  std::map<std::string, std::vector<std::string>> by;  // mangled name -> its parts
  std::map<std::string, size_t> depth;                 // how many parts its name takes
  for (const auto& [mangled, r] : records_) {
    by[mangled] = parts(r.qualified);
    depth[mangled] = 1;
  }
  std::map<std::string, std::string> names;
  for (int round = 0; round < 8; round++) {
    std::map<std::string, std::vector<std::string>> holders;  // name -> records named so
    for (const auto& [mangled, p] : by) {
      std::string name;
      size_t from = p.size() > depth[mangled] ? p.size() - depth[mangled] : 0;
      for (size_t i = from; i < p.size(); i++) {
        if (p[i] == "zorv" && i + 1 < p.size()) continue;
        name += (name.empty() ? "" : "_") + identifier(p[i]);
      }
      names[mangled] = name;
      holders[name].push_back(mangled);
    }
    bool clash = false;
    for (const auto& [name, held] : holders) {
      if (held.size() < 2 && !kTaken.contains(name)) continue;
      clash = true;
      for (const auto& mangled : held) depth[mangled]++;
    }
    if (!clash) break;
  }
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    size_t close = text.find(kClose, open);
    out += text.substr(at, open - at);
    out += names[std::string(text.substr(open + 1, close - open - 1))];
    at = close + 1;
  }
  return out;
}

std::string TypeScript::Declarations() const {
  std::map<std::string, std::string> sorted;
  for (const auto& [mangled, r] : records_) {
    std::string name = Resolve(std::string(1, kOpen) + mangled + kClose);
    sorted[name] = "export interface " + name + " {\n" + Resolve(r.fields) + "}\n";
  }
  std::string out;
  for (const auto& [name, text] : sorted) out += (out.empty() ? "" : "\n") + text;
  return out;
}

}  // namespace zorv::base::json
