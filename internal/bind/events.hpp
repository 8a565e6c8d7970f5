// Tables of the events the back end sends the page: each line an event's name and the type of its
// payload, as the page receives it.
//
// A package that sends events keeps one table, and sends only through it: the event is named as a
// template argument, the table gives its payload's type, so an event missing from the table, or a
// payload of another type, doesn't compile. The window application joins the tables into the one
// the page's generated interface declares (an Events map from name to payload type).
//
//   inline constexpr auto kEvents = std::tuple(bind::On<LookProgress>("look:progress"),
//                                              bind::On<LookDone>("look:done"));
//   template <bind::Name N>
//   void emit(const Seam& seam, const bind::PayloadOf<kEvents, N>& payload) {
//     seam.emit(N.view(), base::json::Marshal(payload));
//   }
//   emit<"look:progress">(seam_, LookProgress{dir, done, total});
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.hpp"

namespace zorv::bind {

// An event's name as a template argument: emit<"downloads:changed">(...).
template <size_t N>
struct Name {
  consteval Name(const char (&s)[N]) {  // NOLINT: made from a literal on purpose
    for (size_t i = 0; i < N; i++) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N]{};
};

// One line of a table of page events.
template <class T>
struct Event {
  using Payload = T;
  std::string_view name;
};

template <class T>
constexpr Event<T> On(std::string_view name) {
  return Event<T>{name};
}

// JSON text in the shape Codec<T> writes, made by a writer of its own (the download list's, which
// writes straight from the engine's records), sent as it stands.
template <class T>
class Json {
 public:
  explicit Json(std::string text) : text_(std::move(text)) {}
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

namespace detail {

template <const auto& Table>
inline constexpr size_t tableSize = std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>;

// The line of Table that names N; tableSize when none does.
template <const auto& Table, Name N>
consteval size_t lineOf() {
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t found = sizeof...(I);
    ((found == sizeof...(I) && std::get<I>(Table).name == N.view() ? (found = I) : 0), ...);
    return found;
  }
  (std::make_index_sequence<tableSize<Table>>{});
}

template <const auto& Table, Name N>
struct payloadOf {
  static constexpr size_t line = lineOf<Table, N>();
  static_assert(line < tableSize<Table>, "the page has no event of that name in this table");
  using type = typename std::tuple_element_t <
               line<tableSize<Table> ? line : 0, std::remove_cvref_t<decltype(Table)>>::Payload;
};

}  // namespace detail

// The payload's type of the event N in Table.
template <const auto& Table, Name N>
using PayloadOf = typename detail::payloadOf<Table, N>::type;

// Whether no two lines of the table share a name.
template <class Tuple>
consteval bool Distinct(const Tuple& table) {
  return std::apply(
      [](const auto&... e) {
        std::string_view names[] = {e.name...};
        for (size_t i = 0; i < sizeof...(e); i++) {
          for (size_t j = i + 1; j < sizeof...(e); j++) {
            if (names[i] == names[j]) return false;
          }
        }
        return true;
      },
      table);
}

// Each event's payload as the page's generated interface types it, by name.
template <class Tuple>
std::map<std::string, std::string> Describe(const Tuple& table, base::json::TypeScript& ts) {
  std::map<std::string, std::string> out;
  std::apply(
      [&](const auto&... e) {
        ((out[std::string(e.name)] =
              base::json::TsType<typename std::remove_cvref_t<decltype(e)>::Payload>::Of(ts)),
         ...);
      },
      table);
  return out;
}

}  // namespace zorv::bind
