/*
 * Reads and writes JSON. Parser checks text strictly and can build a Value tree; it reports bad
 * text by throwing, which Parse and Validate turn into an error. Source walks text in place, value
 * by value, for typed reading: it checks little itself, expects well-formed text and borrows
 * Parser for strings and whole values. Reader collects type errors along the way with the path of
 * keys they occurred at, and DecodeFailure answers the first of them. Writer appends text,
 * deciding commas and indentation from a stack with one flag for each open container.
 */
#include "base/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace zorv::base::json {

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Just the four characters JSON allows. std::isspace would also take a vertical tab and a form
// feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Answers -1 for a byte that isn't a hex digit, so a caller must test the sign before using the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as Go quotes it in its syntax errors: 'x', '\'', '\n', '\x01'.
std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  auto u = static_cast<unsigned char>(c);
  // Works on a single byte, so a bad "é" is reported by its first byte, as '\xc3'.
  if (u < 0x20 || u >= 0x7f) return Sprintf("'\\x%02x'", static_cast<unsigned>(u));
  return std::string("'") + c + "'";
}

// Thrown by Peek and Fail to leave the parser from any depth, and caught in Parse and Validate.
struct SyntaxError {
  std::string message;
};

std::string_view TypeNameOf(Value::Type type) {
  switch (type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "value";
}

// A strict JSON parser, with Go's messages for malformed text. It builds a Value tree, or with
// build off only checks the text. Open containers are kept on a stack of their own, so deep
// nesting never deepens the call stack. Invalid UTF-8 and lone surrogates in strings become
// U+FFFD.
class Parser {
 public:
  // pos lets Source start in the middle of its text. With build off, null target pointers are
  // passed down, and each step that would store something tests for them.
  Parser(std::string_view text, size_t pos, bool build) : s_(text), i_(pos), build_(build) {}

  // Parses one value from the cursor; with whole, nothing but space may follow it.
  Value Run(bool whole) {
    // With build off v is null, so the kind of container is kept beside it; the closing bracket to
    // expect depends on it.
    struct Open {
      Value* v;
      bool array;
    };
    Value root;
    std::vector<Open> open;
    // A slot points into its parent's items or members, which may move when a sibling is added.
    // That does no harm: by then the earlier sibling is complete, and the open stack holds only
    // the containers around the cursor, whose own vectors don't grow while a child is open.
    Value* slot = build_ ? &root : nullptr;  // where the next value goes
    for (;;) {
      // An empty container is already closed inside ParseValue, so it answers kNull and is handled
      // below like a scalar.
      if (Value::Type opened = ParseValue(slot, open.size()); opened != Value::Type::kNull) {
        bool array = opened == Value::Type::kArray;
        open.push_back({slot, array});
        slot = array ? NewItem(slot) : StartMember(slot);
        continue;
      }
      // The value is complete: close what ends here, and find the next slot.
      for (;;) {
        if (open.empty()) {
          if (whole) {
            SkipSpace();
            if (i_ < s_.size()) Fail("after top-level value");
          }
          return root;
        }
        SkipSpace();
        Open top = open.back();
        char c = Peek();
        // A comma commits to another element, so "[1,]" fails when the next ParseValue meets the
        // bracket.
        if (c == ',') {
          i_++;
          slot = top.array ? NewItem(top.v) : StartMember(top.v);
          break;
        }
        if (c == (top.array ? ']' : '}')) {
          // The closed container is itself a finished value, so the loop goes round again to look
          // at its parent. In "[[1]]" the 1 is followed by two turns here before the stack is
          // empty.
          i_++;
          open.pop_back();
          continue;
        }
        Fail(top.array ? "after array element" : "after object key:value pair");
      }
    }
  }

  // Reads the string at the cursor (its opening quote) onto *out, if out is set.
  void ParseString(std::string* out) {
    // Skipped without a check: the caller has to have placed the cursor on a quote.
    i_++;  // the opening quote
    for (;;) {
      // Plain ASCII is copied in one append for each run. The run stops at whatever needs a
      // decision: the closing quote, an escape, a control byte or the start of a non-ASCII
      // character.
      size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      if (out) out->append(s_.substr(run, i_ - run));
      char c = Peek();
      auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        i_++;
        return;
      }
      if (c == '\\') {
        i_++;
        Escape(out);
      } else if (u < 0x20) {
        Fail("in string literal");
      } else {
        char32_t r;
        size_t n = DecodeRune(s_, i_, &r);
        // A byte that can't be decoded is replaced by the three bytes of U+FFFD, and the cursor
        // moves on by that one byte.
        if (out) out->append(r == kRuneError && n == 1 ? "\xEF\xBF\xBD" : s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // After Run(false) the cursor is just past the value, with the space after it unread, so Source
  // can carry on from here.
  size_t pos() const { return i_; }

 private:
  // Parses one value into *v (if set). Answers the type of a non-empty container it opened,
  // whose first item or member is to come, else null.
  // depth is the number of containers already open around it.
  Value::Type ParseValue(Value* v, size_t depth) {
    SkipSpace();
    char c = Peek();
    Value::Type type;
    bool boolean = false;
    switch (c) {
      case '{':
      case '[': {
        // Tested before the bracket is consumed, so the message names the bracket that went one
        // level too deep.
        if (depth >= kMaxDepth) Fail("exceeded max depth");
        i_++;
        type = c == '{' ? Value::Type::kObject : Value::Type::kArray;
        // Set here because both returns of this case bypass the shared assignment at the end.
        if (v) v->type = type;
        SkipSpace();
        if (Peek() == (c == '{' ? '}' : ']')) {
          i_++;
          return Value::Type::kNull;
        }
        return type;
      }
      case '"':
        type = Value::Type::kString;
        ParseString(v ? &v->text : nullptr);
        break;
      case 't':
        Literal("true");
        type = Value::Type::kBool;
        boolean = true;
        break;
      case 'f':
        Literal("false");
        type = Value::Type::kBool;
        break;
      case 'n':
        Literal("null");
        type = Value::Type::kNull;
        break;
      default:
        // Only a minus or a digit starts a number, so "+1" and ".5" are refused.
        if (c != '-' && !IsDigit(c)) Fail("looking for beginning of value");
        type = Value::Type::kNumber;
        // A number stays as its source text, so neither digits nor its spelling are lost: "1.0"
        // does not become "1".
        ParseNumber(v ? &v->text : nullptr);
    }
    if (v) {
      v->type = type;
      v->boolean = boolean;
    }
    // Here kNull means that no container was left open, whatever type the value had.
    return Value::Type::kNull;
  }

  Value* NewItem(Value* array) { return array ? &array->items.emplace_back() : nullptr; }

  // Reads `"key":` and adds a member for its value.
  Value* StartMember(Value* object) {
    SkipSpace();
    if (Peek() != '"') Fail("looking for beginning of object key string");
    std::string key;
    // The key is scanned even when nothing is built, since its syntax has to be checked too.
    ParseString(object ? &key : nullptr);
    SkipSpace();
    if (Peek() != ':') Fail("after object key");
    i_++;
    // A repeated key is appended as another member, not merged; Find settles which one counts.
    return object ? &object->members.emplace_back(std::move(key), Value{}).second : nullptr;
  }

  void Escape(std::string* out) {
    char c = Peek();
    i_++;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // The cursor has already moved past the character, so it steps back for Fail to name the
        // right one.
        i_--;
        Fail("in string escape code");
    }
    if (plain) {
      if (out) *out += plain;
      return;
    }
    char32_t r = Hex4();
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate takes the low one that follows; alone it stands for nothing.
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        size_t back = i_;
        i_ += 2;
        char32_t low = Hex4();
        if (low >= 0xDC00 && low < 0xE000) {
          if (out) *out += EncodeRune(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
        i_ = back;
      }
      r = kRuneError;
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = kRuneError;
    }
    if (out) *out += EncodeRune(r);
  }

  char32_t Hex4() {
    char32_t r = 0;
    for (int k = 0; k < 4; k++) {
      int h = HexValue(Peek());
      if (h < 0) Fail("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
      i_++;
    }
    return r;
  }

  void ParseNumber(std::string* out) {
    size_t start = i_;
    if (Peek() == '-') i_++;
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 then fails as
    // something after a complete value.
    if (Peek() == '0') {
      i_++;
    } else if (IsDigit(Peek())) {
      Digits();
    } else {
      Fail("in numeric literal");
    }
    // The bounds are tested directly, because a number may end the text here. After the point or
    // the 'e' a digit must follow, so there Peek may throw.
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!IsDigit(Peek())) Fail("after decimal point in numeric literal");
      Digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (Peek() == '+' || Peek() == '-') i_++;
      if (!IsDigit(Peek())) Fail("in exponent of numeric literal");
      Digits();
    }
    if (out) out->assign(s_.substr(start, i_ - start));
  }

  void Digits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
  }

  void Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++) {
      char c = Peek();
      if (c != word[k]) {
        if (k == 0) Fail("looking for beginning of value");
        // For "nul1" this reads: invalid character '1' in literal null (expecting 'l').
        Fail(Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[k])));
      }
      i_++;
    }
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
  }

  // The byte at the cursor; the end of the text is an error wherever a byte must follow.
  char Peek() {
    if (i_ >= s_.size()) throw SyntaxError{"unexpected end of JSON input"};
    return s_[i_];
  }

  // Reads the byte at the cursor, so a caller must have made sure, by Peek or a bounds test, that
  // there is one.
  [[noreturn]] void Fail(std::string_view context) {
    throw SyntaxError{Sprintf("invalid character %s %s", QuoteChar(s_[i_]), context)};
  }

  std::string_view s_;
  size_t i_ = 0;
  bool build_;
};

}  // namespace

Value::~Value() {
  // Stops the recursion: the values destroyed below have given up their children and return here
  // at once.
  if (items.empty() && members.empty()) return;
  // Default destruction would recurse once for each level of nesting and could exhaust the call
  // stack on a deep tree. Moving the descendants into this list takes the tree apart in a loop,
  // with heap memory in place of stack.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (Value& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.second));
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);  // v then goes with no children
  }
}

// Walks backwards so that the last of several equal keys wins. An exact match beats a case-folded
// one wherever it stands: with members "A" and then "a", looking for "A" finds the first. Answers
// null if nothing matches; otherwise the pointer is into this value's own members.
const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
    if (!folded && EqualFold(it->first, key)) folded = &it->second;
  }
  return folded;
}

std::string_view Value::TypeName() const { return TypeNameOf(type); }

// Folds ASCII letters only, so "É" and "é" differ, and strings of unequal length can be refused at
// once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Parser(text, 0, true).Run(true);
  } catch (const SyntaxError& e) {
    return Fail(New(e.message));
  }
}

Error Validate(std::string_view text) {
  try {
    // With build off the returned value is an empty one and is dropped; only whether Run throws
    // matters. An empty Error means the text is valid.
    Parser(text, 0, false).Run(true);
    return {};
  } catch (const SyntaxError& e) {
    return New(e.message);
  }
}

// Judges by the first byte alone and consumes nothing but space. The end of the text answers
// kNull, just as a null does, and an unrecognised byte counts as a number.
Value::Type Source::Peek() {
  SkipSpace();
  if (i_ >= s_.size()) return Value::Type::kNull;
  switch (s_[i_]) {
    case '{':
      return Value::Type::kObject;
    case '[':
      return Value::Type::kArray;
    case '"':
      return Value::Type::kString;
    case 't':
    case 'f':
      return Value::Type::kBool;
    case 'n':
      return Value::Type::kNull;
    default:
      return Value::Type::kNumber;
  }
}

void Source::Null() {
  SkipSpace();
  // Capping at the size matters: substr throws when its start lies beyond the end.
  i_ = std::min(i_ + 4, s_.size());
}

bool Source::Bool() {
  SkipSpace();
  bool b = i_ < s_.size() && s_[i_] == 't';
  // Four letters for true, otherwise five for false; the word itself is not compared.
  i_ = std::min(i_ + (b ? 4 : 5), s_.size());
  return b;
}

// Takes the longest run of bytes that can occur in a number without checking their order. The
// result is a view into the source text, and is empty if no such byte stands here.
std::string_view Source::Number() {
  SkipSpace();
  size_t start = i_;
  while (i_ < s_.size() && (IsDigit(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' ||
                            s_[i_] == 'e' || s_[i_] == 'E')) {
    i_++;
  }
  return s_.substr(start, i_ - start);
}

void Source::String(std::string* out) {
  SkipSpace();
  Parser p(s_, i_, true);
  // Appends to *out, so a caller reusing a string has to clear it first, as NextKey does.
  p.ParseString(out);
  i_ = p.pos();
}

void Source::BeginObject() {
  SkipSpace();
  i_++;
}

// Meant as a loop condition after BeginObject. Each true leaves the cursor before the member's
// value, which must be read or skipped before the next call; false has stepped past the closing
// brace or met the end of the text.
bool Source::NextKey(std::string* key) {
  SkipSpace();
  if (i_ >= s_.size()) return false;
  if (s_[i_] == '}') {
    i_++;
    return false;
  }
  if (s_[i_] == ',') i_++;
  key->clear();
  String(key);
  SkipSpace();
  i_++;  // the colon
  return true;
}

void Source::BeginArray() {
  SkipSpace();
  i_++;
}

// Works like NextKey for arrays. In "[1,2]" the first call stops at 1, the second steps over the
// comma, and the third consumes the bracket and answers false.
bool Source::NextItem() {
  SkipSpace();
  if (i_ >= s_.size()) return false;
  if (s_[i_] == ']') {
    i_++;
    return false;
  }
  if (s_[i_] == ',') i_++;
  return true;
}

// Looks ahead with an index of its own, so the cursor stays at the bracket. Only commas outside
// nested containers count: "[1,[2,3],4]" has two of them, hence three items.
size_t Source::CountItems() {
  SkipSpace();
  size_t i = i_ + 1;  // past the '['
  size_t depth = 0, commas = 0;
  bool any = false;
  while (i < s_.size()) {
    char c = s_[i++];
    switch (c) {
      // Strings are passed over whole, since brackets and commas inside them mean nothing. A
      // backslash skips two bytes, so an escaped quote doesn't end the string.
      case '"':
        while (i < s_.size() && s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
        i++;
        any = true;
        break;
      case '[':
      case '{':
        depth++;
        any = true;
        break;
      case ']':
      case '}':
        // any tells "[ ]", with no items, from "[1]", which has no comma either but one item.
        if (depth == 0) return any ? commas + 1 : 0;
        depth--;
        break;
      case ',':
        if (depth == 0) commas++;
        break;
      default:
        if (!IsSpace(c)) any = true;
    }
  }
  return any ? commas + 1 : 0;
}

void Source::Skip() {
  // Runs the full parser without building, so a skipped value is still checked.
  Parser p(s_, i_, false);
  p.Run(false);
  i_ = p.pos();
}

std::string_view Source::Raw() {
  // Space is skipped before start is taken, so the view begins with the value's first byte.
  SkipSpace();
  size_t start = i_;
  Skip();
  return s_.substr(start, i_ - start);
}

Value Source::Tree() {
  Parser p(s_, i_, true);
  Value v = p.Run(false);
  i_ = p.pos();
  return v;
}

// On true the value is still unread and is the caller's to take. On false it has been consumed, so
// reading can go on with the next one. A null of the wrong type is passed over without an error.
bool Expect(Source& s, Value::Type want, Reader& r, std::string_view go_type) {
  Value::Type type = s.Peek();
  if (type == want) return true;
  if (type == Value::Type::kNull) {
    s.Null();
  } else {
    r.TypeError(s, go_type);
  }
  return false;
}

// hint is a guess at the index, which saves the search when keys arrive in the expected order.
// Otherwise the whole list is tried for an exact match before any folded one, so that "ID" and
// "id" can both be listed. Answers keys.size() when there is no match.
size_t FindKey(std::span<const std::string_view> keys, std::string_view key, size_t hint) {
  if (hint < keys.size() && keys[hint] == key) return hint;
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < keys.size(); i++) {
    if (EqualFold(keys[i], key)) return i;
  }
  return keys.size();
}

// The bytes written as they are: printable ASCII other than the quote, the backslash and <, >, &.
// A table, since every byte of every text written is looked up in it.
static constexpr std::array<bool, 256> kPlainBytes = [] {
  // Starts out all false, which covers the control bytes below 0x20 and everything from 0x80 up.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; c++) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Writes the escape of the byte or character at s[i], which is not a plain byte, and answers how
// many bytes of s it stood for. Out of line, so that the loop copying runs of plain bytes, all
// that most texts need, stays small.
[[gnu::noinline]] static size_t appendEscaped(std::string& out, std::string_view s, size_t i) {
  static const char* hex = "0123456789abcdef";
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // the other control bytes, and <, >, &
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return 1;
  }
  char32_t r;
  size_t n = DecodeRune(s, i, &r);
  // Only the one bad byte is replaced; the next is then judged by itself.
  if (r == kRuneError && n == 1) {
    out += "\\ufffd";
  } else if (r == 0x2028 || r == 0x2029) {
    // JSON allows both characters raw, but older JavaScript ends a line at them.
    out += r == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, most of any text, go in one append.
    size_t plain = i;
    while (plain < s.size() && kPlainBytes[static_cast<unsigned char>(s[plain])]) plain++;
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i < s.size()) i += appendEscaped(out, s, i);
  }
  out += '"';
}

// The room a record's text starts with.
static constexpr size_t kRecordRoom = 256;

void Writer::NewLine() {
  // Indentation is two spaces for each container open at the moment of the call, so whether the
  // stack is pushed or popped first decides where a line starts.
  if (!indent_) return;
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  // After a key the comma and the line break are already written, so the value follows directly.
  // Outside any container nothing is needed either; what remains is an array item, which brings
  // its own comma and line.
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
  // JSON has no way to write NaN or an infinity, so they become null.
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  // Go's encoding: plain digits for 1e-6 <= |v| < 1e21, else exponent form with "e-7" not "e-07".
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is below 1e-6 as well, but has to be written as plain "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. "1e-07" has four characters from the 'e' on
    // and a zero at e + 2, which is erased to give "1e-7"; "1e-10" and "1e+21" stay as they are.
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
  // A record written whole starts with room for a typical one, instead of growing to it by
  // doubling from a few bytes.
  if (out_.empty()) out_.reserve(kRecordRoom);
  out_ += '{';
  // No member yet, so the first one gets no comma, and an object closed now is written as "{}".
  has_items_.push_back(false);
}

// Needs an open object, as the top of the stack is read without a test. It writes the comma and
// line for the whole member, and after_key_ then keeps BeforeValue from adding them again.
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
  // Popped before NewLine, so that the brace lines up with the line that opened the object and not
  // with its members.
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

// Calls itself once for each level of nesting. For a tree that came from Parse, the parser's depth
// limit bounds that.
void Codec<Value>::Write(Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      w.Null();
      break;
    case Value::Type::kBool:
      w.Bool(v.boolean);
      break;
    case Value::Type::kNumber:
      // The number's own text goes out unchanged, so a value that is parsed and written again
      // keeps its exact digits.
      w.Raw(v.text);
      break;
    case Value::Type::kString:
      w.String(v.text);
      break;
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

std::string Reader::Field() const {
  std::string out;
  for (std::string_view key : path) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

// Only records the error, so that reading can go on and later ones are found too. Without a path
// the message speaks of the value itself instead of a field.
void Reader::Mismatch(std::string_view what, std::string_view go_type) {
  if (path.empty()) {
    errors_.push_back(Sprintf("json: cannot unmarshal %s into value of type %s", what, go_type));
  } else {
    errors_.push_back(
        Sprintf("json: cannot unmarshal %s into field %s of type %s", what, Field(), go_type));
  }
}

// Consumes the offending value so that the source stands at what follows it. A number is quoted in
// the message, as in "number 1.5"; the other types are only named.
void Reader::TypeError(Source& s, std::string_view go_type) {
  Value::Type type = s.Peek();
  std::string what(TypeNameOf(type));
  if (type == Value::Type::kNumber) {
    what += " " + std::string(s.Number());
  } else {
    s.Skip();
  }
  Mismatch(what, go_type);
}

void Reader::Fail(std::string message) {
  if (!path.empty()) message = "json: field " + Field() + ": " + message;
  errors_.push_back(std::move(message));
}

// Only the earliest error is answered, while the rest stay in the reader. An empty Error means
// that none was recorded.
Error DecodeFailure(const Reader& r) {
  if (r.errors().empty()) return {};
  return New(r.errors().front());
}

}  // namespace zorv::base::json
