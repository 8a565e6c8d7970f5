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
// decoding failure. Other types plug in by specialising Codec<T>.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = 0) {
  return Field<C, M>{key, member, flags};
}

// A parsed JSON value. Numbers keep their text so that integers read exactly.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a number's digits or a string's contents
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool IsNull() const { return type == Type::kNull; }
  // The member with this key (exact, else without regard to case), or nullptr.
  const Value* Find(std::string_view key) const;
  // Go's name of the JSON type: "number", "string", "bool", "array", "object", "null".
  std::string_view TypeName() const;
};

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

// Collects decoding failures; decoding goes on past them.
class Reader {
 public:
  void TypeError(const Value& v, std::string_view go_type);
  void Fail(std::string message);
  const std::vector<std::string>& errors() const { return errors_; }
  std::string field;  // the field being read, for messages

 private:
  std::vector<std::string> errors_;
};

// Appends s as a JSON string with Go's escapes.
void AppendQuoted(std::string& out, std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

template <class T, class Enable = void>
struct Codec;  // Write(Writer&, const T&), Read(const Value&, T*, Reader&), IsEmpty(const T&)

template <class T>
concept Record = requires { T::JsonFields(); };

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static void Read(const Value& v, bool* out, Reader& r) {
    if (v.type == Value::Type::kBool) {
      *out = v.boolean;
    } else if (!v.IsNull()) {
      r.TypeError(v, "bool");
    }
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
  static void Read(const Value& v, T* out, Reader& r) {
    if (v.IsNull()) return;
    if (v.type != Value::Type::kNumber) {
      r.TypeError(v, std::is_signed_v<T> ? "int" : "uint");
      return;
    }
    T parsed{};
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), parsed);
    if (ec != std::errc() || end != v.text.data() + v.text.size()) {
      r.TypeError(v, std::is_signed_v<T> ? "int" : "uint");
      return;
    }
    *out = parsed;
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static void Read(const Value& v, T* out, Reader& r) {
    if (v.IsNull()) return;
    if (v.type != Value::Type::kNumber) {
      r.TypeError(v, "float64");
      return;
    }
    *out = static_cast<T>(std::strtod(v.text.c_str(), nullptr));
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static void Read(const Value& v, std::string* out, Reader& r) {
    if (v.type == Value::Type::kString) {
      *out = v.text;
    } else if (!v.IsNull()) {
      r.TypeError(v, "string");
    }
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& v) { w.String(v.String()); }
  static void Read(const Value& v, Time* out, Reader& r) {
    if (v.IsNull()) return;
    if (v.type != Value::Type::kString) {
      r.TypeError(v, "Time");
      return;
    }
    auto t = ParseRFC3339(v.text);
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
  static void Read(const Value& v, D* out, Reader& r) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*out).count();
    Codec<int64_t>::Read(v, &ns, r);
    *out = std::chrono::duration_cast<D>(std::chrono::nanoseconds(ns));
  }
  static bool IsEmpty(const D& v) { return v.count() == 0; }
};

template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v);
  static void Read(const Value& v, Value* out, Reader&) { *out = v; }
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
  static void Read(const Value& v, std::vector<T>* out, Reader& r) {
    if (v.IsNull()) {
      out->clear();
      return;
    }
    if (v.type != Value::Type::kArray) {
      r.TypeError(v, "array");
      return;
    }
    out->clear();
    out->reserve(v.items.size());
    for (const Value& item : v.items) {
      out->emplace_back();
      Codec<T>::Read(item, &out->back(), r);
    }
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
  static void Read(const Value& v, std::optional<T>* out, Reader& r) {
    if (v.IsNull()) {
      out->reset();
      return;
    }
    if (!*out) out->emplace();
    Codec<T>::Read(v, &**out, r);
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
  static void Read(const Value& v, M* out, Reader& r) {
    if (v.IsNull()) {
      out->clear();
      return;
    }
    if (v.type != Value::Type::kObject) {
      r.TypeError(v, "map");
      return;
    }
    for (const auto& [k, item] : v.members) Codec<V>::Read(item, &(*out)[k], r);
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
  static void Read(const Value& v, T* out, Reader& r) {
    if (v.IsNull()) return;
    if (v.type != Value::Type::kObject) {
      r.TypeError(v, "object");
      return;
    }
    std::apply([&](const auto&... field) { (ReadField(v, out, field, r), ...); }, T::JsonFields());
  }
  // A record is empty for omit-empty when its IsZero() says so, else when every field is empty,
  // zero or off.
  static bool IsEmpty(const T& v) {
    if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
      return v.IsZero();
    } else {
      return std::apply(
          [&](const auto&... field) {
            return (Codec<std::decay_t<decltype(v.*(field.member))>>::IsEmpty(v.*(field.member)) &&
                    ...);
          },
          T::JsonFields());
    }
  }

 private:
  template <class F>
  static void WriteField(Writer& w, const T& v, const F& field) {
    const auto& value = v.*(field.member);
    using M = std::decay_t<decltype(value)>;
    if ((field.flags & kOmitEmpty) && Codec<M>::IsEmpty(value)) return;
    w.Key(field.key);
    Codec<M>::Write(w, value);
  }
  template <class F>
  static void ReadField(const Value& v, T* out, const F& field, Reader& r) {
    const Value* item = v.Find(field.key);
    if (!item) return;
    using M = std::decay_t<decltype(out->*(field.member))>;
    std::string outer = std::move(r.field);
    r.field = outer.empty() ? std::string(field.key) : outer + "." + std::string(field.key);
    Codec<M>::Read(*item, &(out->*(field.member)), r);
    r.field = std::move(outer);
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

// Fills *v from text over what it holds. A text that is not JSON leaves *v untouched; a wrongly
// typed field leaves that field alone and is reported after the rest is filled.
template <class T>
Error Unmarshal(std::string_view text, T* v) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  Reader r;
  if (parsed->IsNull()) {
    if constexpr (requires { v->clear(); }) v->clear();
    return {};
  }
  Codec<T>::Read(*parsed, v, r);
  return DecodeFailure(r);
}

// Reads one already parsed value into *v, as Unmarshal does.
template <class T>
Error Decode(const Value& value, T* v) {
  Reader r;
  Codec<T>::Read(value, v, r);
  return DecodeFailure(r);
}

}  // namespace zorv::base::json
