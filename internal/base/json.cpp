#include "base/json.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace zorv::base::json {

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds a Value tree from nlohmann's event parser, keeping number texts.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::kBool;
    v.boolean = b;
    return Put(std::move(v));
  }
  bool number_integer(number_integer_t n) override { return Number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return Number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& text) override { return Number(text); }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::kString;
    v.text = std::move(s);
    return Put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.type = Value::Type::kObject;
    return Open(std::move(v));
  }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.type = Value::Type::kArray;
    return Open(std::move(v));
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  bool Number(std::string text) {
    Value v;
    v.type = Value::Type::kNumber;
    v.text = std::move(text);
    return Put(std::move(v));
  }
  // Places a finished value into its container (or as the root).
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value* top = stack_.back();
    if (top->type == Value::Type::kArray) {
      top->items.push_back(std::move(v));
    } else {
      top->members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool Open(Value v) {
    Value* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      Value* top = stack_.back();
      if (top->type == Value::Type::kArray) {
        top->items.push_back(std::move(v));
        slot = &top->items.back();
      } else {
        top->members.emplace_back(std::move(keys_.back()), std::move(v));
        keys_.pop_back();
        slot = &top->members.back().second;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
  std::vector<std::string> keys_;
};

std::string CleanParseError(std::string message) {
  // nlohmann writes "[json.exception.parse_error.101] parse error at line 1, column 4: ...".
  if (size_t close = message.find("] "); message.starts_with("[json.") && close != message.npos) {
    message = message.substr(close + 2);
  }
  return message;
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
    if (!folded && EqualFold(it->first, key)) folded = &it->second;
  }
  return folded;
}

std::string_view Value::TypeName() const {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

Result<Value> Parse(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == text.npos) return Fail(New("unexpected end of JSON input"));
  Builder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return Fail(New(CleanParseError(builder.error_.empty() ? "invalid JSON" : builder.error_)));
  }
  return std::move(builder.root);
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void Writer::NewLine() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  NewLine();
}

void Writer::Int(int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Scalar(std::string_view(buf, r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Scalar(std::string_view(buf, r.ptr - buf));
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  // Go's encoding: plain digits for 1e-6 <= |v| < 1e21, else exponent form with "e-7" not "e-07".
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    if (e != s.npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    Scalar(s);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  Scalar(std::string_view(buf, r.ptr - buf));
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::Key(std::string_view key) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  NewLine();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had) NewLine();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had) NewLine();
  out_ += ']';
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::kNull: w.Null(); break;
    case Value::Type::kBool: w.Bool(v.boolean); break;
    case Value::Type::kNumber: w.Raw(v.text); break;
    case Value::Type::kString: w.String(v.text); break;
    case Value::Type::kArray:
      w.BeginArray();
      for (const Value& item : v.items) Write(w, item);
      w.EndArray();
      break;
    case Value::Type::kObject:
      w.BeginObject();
      for (const auto& [k, item] : v.members) {
        w.Key(k);
        Write(w, item);
      }
      w.EndObject();
      break;
  }
}

void Reader::TypeError(const Value& v, std::string_view go_type) {
  std::string what(v.TypeName());
  if (v.type == Value::Type::kNumber) what += " " + v.text;
  if (field.empty()) {
    errors_.push_back(Sprintf("json: cannot unmarshal %s into value of type %s", what, go_type));
  } else {
    errors_.push_back(
        Sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, go_type));
  }
}

void Reader::Fail(std::string message) {
  if (!field.empty()) message = "json: field " + field + ": " + message;
  errors_.push_back(std::move(message));
}

Error DecodeFailure(const Reader& r) {
  if (r.errors().empty()) return {};
  return New(r.errors().front());
}

}  // namespace zorv::base::json
