// Go-style formatting for messages: %s text, %d decimal, %v default form (an error's text, a
// duration as "1m30s"), %q a quoted escaped text, %w an error's text that Errorf also wraps, %x/%X
// hex, %f/%e/%g floats, %c a character, %t a bool and %% a percent sign. Flags '-', '+', '0', ' '
// and a width and precision work as in Go ("%02d", "%.1f", "%-10s").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.hpp"

namespace zorv::base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "0s", "1.5s", "250ms", "1m30s", "1h2m3s".
std::string FormatDuration(Duration d);

// Go's strconv.Quote: double quotes, with escapes for quotes, backslashes and non-printables.
std::string Quote(std::string_view s);

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One argument of Sprintf, held by reference where it can be.
class FormatArg {
 public:
  struct DurationArg {
    Duration value;
  };
  using Value = std::variant<std::monostate, std::string_view, std::string, int64_t, uint64_t,
                             double, bool, Error, DurationArg, char32_t>;

  FormatArg(const char* s) : value_(std::string_view(s ? s : "<nil>")) {}
  FormatArg(std::string_view s) : value_(s) {}
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}
  FormatArg(bool b) : value_(b) {}
  FormatArg(char c) : value_(static_cast<char32_t>(static_cast<unsigned char>(c))) {}
  FormatArg(char32_t c) : value_(c) {}
  FormatArg(const Error& e) : value_(e) {}
  template <std::signed_integral T>
  FormatArg(T v) : value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : value_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  FormatArg(T v) : value_(static_cast<double>(v)) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : value_(DurationArg{std::chrono::duration_cast<Duration>(d)}) {}
  template <HasString T>
  FormatArg(const T& v) : value_(std::string(v.String())) {}
  template <class T>
  requires std::is_enum_v<T> FormatArg(T v) : value_(static_cast<int64_t>(v)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string SprintfV(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return SprintfV(format, list);
  }
}

// Formats a message; every Error argument printed with %w is also wrapped by the result.
Error ErrorfV(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return ErrorfV(format, list);
  }
}

}  // namespace zorv::base
