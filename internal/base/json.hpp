// The one JSON codec of the program. A record declares its fields once, in declared order:
//
//   struct Clip {
//     double from = 0;
//     std::string name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::F("from", &Clip::from),
//                              json::F("name", &Clip::name, json::kOmitEmpty));
//     }
//   };
//
// Writing: fields in declared order, map keys sorted, an empty list or map written as null (use
// std::optional<std::vector<T>> to write an empty list as []), omit-empty fields left out when
// empty, zero or off (a record when its IsZero() says so, else when all its fields are), '<' '>'
// '&' written as \u003c \u003e \u0026, Indent() with two spaces and no final line break. Reading:
// unknown keys ignored, keys matched without regard to case (an exact match first), an absent key
// or null leaves a field as it was (null empties a list, a map or an optional), and a wrongly
// typed field is left as it was while the others are still filled; Unmarshal then reports the
// decoding failure. Other types plug in by specialising Codec<T>. A record held as a member can
// have its fields written and read as the holder's own (Embed, like an embedded struct in Go).
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace zorv::base::json {

inline constexpr unsigned kOmitEmpty = 1;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;

  const M& Of(const C& c) const { return c.*member; }
  M& Of(C& c) const { return c.*member; }
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = 0) {
  return Field<C, M>{key, member, flags};
}

// A field of a record E that C holds in its member outer, written and read as a field of C.
template <class C, class E, class Inner>
struct EmbeddedField {
  std::string_view key;
  E C::*outer;
  Inner inner;  // the field as E declares it (itself embedded when E embeds a record)
  unsigned flags;

  const auto& Of(const C& c) const { return inner.Of(c.*outer); }
  auto& Of(C& c) const { return inner.Of(c.*outer); }
};

// The fields of the record in member, as fields of C, to be joined into C's own list with
// std::tuple_cat where they belong in its order. Like an embedded struct in Go: the record's keys
// are written into C's object and read from it, with no object of their own.
template <class C, class E>
constexpr auto Embed(E C::*member) {
  return std::apply(
      [member](const auto&... f) {
        return std::make_tuple(
            EmbeddedField<C, E, std::decay_t<decltype(f)>>{f.key, member, f, f.flags}...);
      },
      E::JsonFields());
}

// A parsed JSON value. Numbers keep their text so that integers read exactly.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a number's digits or a string's contents
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Tears nested values down one by one, so a deep tree never deepens the call stack.
  ~Value();

  bool IsNull() const { return type == Type::kNull; }
  // The member with this key (exact, else without regard to case), or nullptr.
  const Value* Find(std::string_view key) const;
  // Go's name of the JSON type: "number", "string", "bool", "array", "object", "null".
  std::string_view TypeName() const;
};

// Containers nested deeper than this are refused, as Go refuses them.
inline constexpr size_t kMaxDepth = 10000;

Result<Value> Parse(std::string_view text);

// Streams JSON text, compact or indented by two spaces as Go's MarshalIndent.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  // A ready JSON text, written as is (compact).
  void Raw(std::string_view json) { Scalar(json); }
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Scalar(std::string_view text) {
    BeforeValue();
    out_ += text;
  }
  void NewLine();

  bool indent_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// Reads one value at a time from JSON text that Validate accepted. A codec either takes the next
// value whole or skips it; Tree and Raw give a value as a tree or as its text.
class Source {
 public:
  explicit Source(std::string_view valid_text) : s_(valid_text) {}
  // The type of the next value.
  Value::Type Peek();
  void Null();
  bool Bool();
  std::string_view Number();  // the number as written
  void String(std::string* out);
  void BeginObject();
  // The next member's key, or false at the object's end (which it consumes).
  bool NextKey(std::string* key);
  void BeginArray();
  // Whether another item follows, or false at the array's end (which it consumes).
  bool NextItem();
  // The number of items of the array that comes next, which stays unread.
  size_t CountItems();
  void Skip();
  std::string_view Raw();
  Value Tree();

 private:
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      i_++;
    }
  }
  std::string_view s_;
  size_t i_ = 0;
};

// Collects decoding failures; decoding goes on past them.
class Reader {
 public:
  // Reports that the next value of s is not of go_type, and skips it.
  void TypeError(Source& s, std::string_view go_type);
  // Reports that what ("string", "number 1.5") can't be read as go_type.
  void Mismatch(std::string_view what, std::string_view go_type);
  void Fail(std::string message);
  const std::vector<std::string>& errors() const { return errors_; }
  // The keys leading to the field being read, for messages.
  std::vector<std::string_view> path;

 private:
  std::string Field() const;
  std::vector<std::string> errors_;
};

// Whether the next value of s has the wanted type. A null is consumed and answers false (the
// field stays as it was); any other type is reported as not go_type, skipped, and answers false.
bool Expect(Source& s, Value::Type want, Reader& r, std::string_view go_type);

// The index of the key that equals key, else of the first that equals it ignoring case, else
// keys.size(); the key at hint is tried first.
size_t FindKey(std::span<const std::string_view> keys, std::string_view key, size_t hint);

// Appends s as a JSON string with Go's escapes.
void AppendQuoted(std::string& out, std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

template <class T, class Enable = void>
struct Codec;  // Write(Writer&, const T&), Read(Source&, T*, Reader&), IsEmpty(const T&)

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static void Read(Source& s, bool* out, Reader& r) {
    if (Expect(s, Value::Type::kBool, r, "bool")) *out = s.Bool();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static void Read(Source& s, T* out, Reader& r) {
    std::string_view go_type = std::is_signed_v<T> ? "int" : "uint";
    if (s.Peek() != Value::Type::kNumber) {
      Expect(s, Value::Type::kNumber, r, go_type);
      return;
    }
    std::string_view text = s.Number();
    T parsed{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) {
      r.Mismatch("number " + std::string(text), go_type);
      return;
    }
    *out = parsed;
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static void Read(Source& s, T* out, Reader& r) {
    if (s.Peek() != Value::Type::kNumber) {
      Expect(s, Value::Type::kNumber, r, "float64");
      return;
    }
    // A number beyond a double's range is refused, not read as infinity; one too small for it
    // reads as zero.
    std::string_view text = s.Number();
    double parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc::result_out_of_range)
      parsed = std::strtod(std::string(text).c_str(), nullptr);
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != text.data() + text.size() || !std::isfinite(parsed)) {
      r.Mismatch("number " + std::string(text), "float64");
      return;
    }
    *out = static_cast<T>(parsed);
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static void Read(Source& s, std::string* out, Reader& r) {
    if (Expect(s, Value::Type::kString, r, "string")) {
      out->clear();
      s.String(out);
    }
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& v) { w.String(v.String()); }
  static void Read(Source& s, Time* out, Reader& r) {
    if (!Expect(s, Value::Type::kString, r, "Time")) return;
    std::string text;
    s.String(&text);
    auto t = ParseRFC3339(text);
    if (!t) {
      r.Fail(t.error().Message());
      return;
    }
    *out = *t;
  }
  static bool IsEmpty(const Time& v) { return v.IsZero(); }
};

// Durations are whole nanoseconds, as Go writes them.
template <class Rep, class Period>
struct Codec<std::chrono::duration<Rep, Period>> {
  using D = std::chrono::duration<Rep, Period>;
  static void Write(Writer& w, const D& v) {
    w.Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  }
  static void Read(Source& s, D* out, Reader& r) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*out).count();
    Codec<int64_t>::Read(s, &ns, r);
    *out = std::chrono::duration_cast<D>(std::chrono::nanoseconds(ns));
  }
  static bool IsEmpty(const D& v) { return v.count() == 0; }
};

template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v);
  static void Read(Source& s, Value* out, Reader&) { *out = s.Tree(); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteItems(w, v);
  }
  static void WriteItems(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) Codec<T>::Write(w, item);
    w.EndArray();
  }
  static void Read(Source& s, std::vector<T>* out, Reader& r) {
    if (s.Peek() == Value::Type::kNull) out->clear();
    if (!Expect(s, Value::Type::kArray, r, "array")) return;
    out->clear();
    // Large records are counted first, so that the list is not moved each time it grows.
    if constexpr (sizeof(T) > 256) out->reserve(s.CountItems());
    s.BeginArray();
    while (s.NextItem()) Codec<T>::Read(s, &out->emplace_back(), r);
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

// An optional list is written as [] when present and empty, null when absent.
template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else if constexpr (requires { Codec<T>::WriteItems(w, *v); }) {
      Codec<T>::WriteItems(w, *v);
    } else {
      Codec<T>::Write(w, *v);
    }
  }
  static void Read(Source& s, std::optional<T>* out, Reader& r) {
    if (s.Peek() == Value::Type::kNull) {
      s.Null();
      out->reset();
      return;
    }
    if (!*out) out->emplace();
    Codec<T>::Read(s, &**out, r);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static void Write(Writer& w, const M& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteItems(w, v);
  }
  static void WriteItems(Writer& w, const M& v) {
    w.BeginObject();
    for (const auto& [k, item] : v) {
      w.Key(k);
      Codec<V>::Write(w, item);
    }
    w.EndObject();
  }
  static void Read(Source& s, M* out, Reader& r) {
    if (s.Peek() == Value::Type::kNull) out->clear();
    if (!Expect(s, Value::Type::kObject, r, "map")) return;
    s.BeginObject();
    std::string key;
    while (s.NextKey(&key)) Codec<V>::Read(s, &(*out)[key], r);
  }
  static bool IsEmpty(const M& v) { return v.empty(); }
};

template <Record T>
struct Codec<T> {
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... field) { (WriteField(w, v, field), ...); }, T::JsonFields());
    w.EndObject();
  }
  // Members are read in the order they come; a key given twice is read twice, so the last one
  // counts. A key names the field with exactly that key, else one whose key differs only in case.
  static void Read(Source& s, T* out, Reader& r) {
    if (!Expect(s, Value::Type::kObject, r, "object")) return;
    static constexpr auto fields = T::JsonFields();
    constexpr size_t n = std::tuple_size_v<decltype(fields)>;
    static const std::array<std::string_view, n> keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
    s.BeginObject();
    std::string key;
    size_t expected = 0;  // files are written in declared order, so the next field is tried first
    while (s.NextKey(&key)) {
      size_t found = FindKey(keys, key, expected);
      if (found == n) {
        s.Skip();
        continue;
      }
      expected = found + 1;
      r.path.push_back(keys[found]);
      ReadNth(s, out, r, found, std::make_index_sequence<n>());
      r.path.pop_back();
    }
  }
  // A record is empty for omit-empty when its IsZero() says so, else when every field is empty,
  // zero or off.
  static bool IsEmpty(const T& v) {
    if constexpr (requires {
                    { v.IsZero() } -> std::convertible_to<bool>;
                  }) {
      return v.IsZero();
    } else {
      return std::apply(
          [&](const auto&... field) {
            return (Codec<std::decay_t<decltype(field.Of(v))>>::IsEmpty(field.Of(v)) && ...);
          },
          T::JsonFields());
    }
  }

 private:
  template <class F>
  static void WriteField(Writer& w, const T& v, const F& field) {
    const auto& value = field.Of(v);
    using M = std::decay_t<decltype(value)>;
    if ((field.flags & kOmitEmpty) && Codec<M>::IsEmpty(value)) return;
    w.Key(field.key);
    Codec<M>::Write(w, value);
  }
  template <size_t... I>
  static void ReadNth(Source& s, T* out, Reader& r, size_t which, std::index_sequence<I...>) {
    static constexpr auto fields = T::JsonFields();
    ((I == which ? ReadField(s, out, std::get<I>(fields), r) : void()), ...);
  }
  template <class F>
  static void ReadField(Source& s, T* out, const F& field, Reader& r) {
    using M = std::decay_t<decltype(field.Of(*out))>;
    Codec<M>::Read(s, &field.Of(*out), r);
  }
};

// The whole value as compact JSON text.
template <class T>
std::string Marshal(const T& v) {
  Writer w(false);
  Codec<T>::Write(w, v);
  return w.Take();
}

// The whole value as JSON text indented by two spaces, with no final line break.
template <class T>
std::string MarshalIndent(const T& v) {
  Writer w(true);
  Codec<T>::Write(w, v);
  return w.Take();
}

Error DecodeFailure(const Reader& r);

// Checks that text is one JSON value; the error is Go's syntax message.
Error Validate(std::string_view text);

// Fills *v from text over what it holds. A text that is not JSON leaves *v untouched; a wrongly
// typed field leaves that field alone and is reported after the rest is filled.
template <class T>
Error Unmarshal(std::string_view text, T* v) {
  if (Error err = Validate(text)) return err;
  Source s(text);
  if (s.Peek() == Value::Type::kNull) {
    if constexpr (requires { v->clear(); }) v->clear();
    return {};
  }
  Reader r;
  Codec<T>::Read(s, v, r);
  return DecodeFailure(r);
}

// The TypeScript type of the JSON that Codec<T> writes and reads, for the page's interface that
// is generated from the page services' binding tables. Every type with a Codec has a TsType: the
// ones above here, a record from its fields, a type with a Codec of its own beside that Codec.
// TypeScript collects the records' interfaces as they are named.
class TypeScript {
 public:
  // The name of record type's interface; fields writes its members the first time it is named.
  // The name is a mark that Resolve turns into the interface's final name: a record is known by
  // its own name unless two records share it, then by its enclosing name too.
  std::string Named(const std::type_info& type, const std::function<std::string()>& fields);
  // Text with every record's mark replaced by its interface's name.
  std::string Resolve(std::string_view text) const;
  // Every record's interface, in name order.
  std::string Declarations() const;
  // Whether a type's text names a record.
  static bool NamesRecord(std::string_view text);

 private:
  struct record {
    std::string qualified;  // "zorv::engine::Download"
    std::string fields;     // its members, one a line, with marks
  };
  std::map<std::string, record> records_;  // by the type's mangled name
};

// A member's key as TypeScript writes it: quoted unless it is a plain name.
std::string TsKey(std::string_view key);

template <class T, class Enable = void>
struct TsType;  // static std::string Of(TypeScript&)

// A list's element, parenthesised when it is a union or an intersection.
inline std::string TsElement(std::string text) {
  return text.find(' ') == std::string::npos ? text : "(" + text + ")";
}

template <>
struct TsType<bool> {
  static std::string Of(TypeScript&) { return "boolean"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string Of(TypeScript&) { return "number"; }
};
template <>
struct TsType<std::string> {
  static std::string Of(TypeScript&) { return "string"; }
};
template <>
struct TsType<Time> {
  static std::string Of(TypeScript&) { return "string"; }
};
template <class Rep, class Period>
struct TsType<std::chrono::duration<Rep, Period>> {
  static std::string Of(TypeScript&) { return "number"; }
};
template <>
struct TsType<Value> {
  static std::string Of(TypeScript&) { return "unknown"; }
};
// An empty list is written as null.
template <class T>
struct TsType<std::vector<T>> {
  static std::string Of(TypeScript& ts) { return TsElement(TsType<T>::Of(ts)) + "[] | null"; }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string Of(TypeScript& ts) {
    std::string inner = TsType<T>::Of(ts);
    return inner.ends_with(" | null") ? inner : inner + " | null";
  }
};
// An empty map is written as null.
template <class V>
struct TsType<std::map<std::string, V>> {
  static std::string Of(TypeScript& ts) {
    return "{ [key: string]: " + TsType<V>::Of(ts) + " } | null";
  }
};
template <Record T>
struct TsType<T> {
  static std::string Of(TypeScript& ts) {
    return ts.Named(typeid(T), [&ts] {
      std::string out;
      std::apply([&](const auto&... field) { (Member(ts, out, field), ...); }, T::JsonFields());
      return out;
    });
  }

 private:
  // One member a line: an omit-empty field may be absent.
  template <class F>
  static void Member(TypeScript& ts, std::string& out, const F& field) {
    using M = std::decay_t<decltype(field.Of(std::declval<const T&>()))>;
    out += "  ";
    out += TsKey(field.key);
    if (field.flags & kOmitEmpty) out += "?";
    out += ": " + TsType<M>::Of(ts) + ";\n";
  }
};

}  // namespace zorv::base::json
