// The binding table of a page service: typed C++ functions turned into the shell's bound methods.
//
// The page calls zorv.services.<Service>.<Method>(...args); the shell hands the method its
// arguments as one JSON array. A method made here decodes that array, position by position, into
// the parameter types of its function (a wrong count or a wrongly typed argument is an error, and
// the function is not called), runs the function and answers with its result as JSON: null for a
// function that answers nothing, the error's own text for a failure.
//
// Most methods reach the back end, so a Served method asks its gate (the window application's
// service()) first and, before the service is attached, fails with its error ("zorv is still
// starting") without decoding anything or running the function. Plain methods skip that step:
// those that work without the back end.
//
//   Table t([&app] { return app.service(); });
//   t.Plain("Sheet", [&app](const base::Context&) { return app.sheet().currentSheet(); });
//   t.Served("Pause", [](const base::Context&, const Svc& svc, std::string id) {
//     return svc->Engine->Actions().Pause(id);
//   });
//   app.Bind("SystemService", t.Take());
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "service/service.hpp"
#include "ui/ui.hpp"

namespace zorv::bind {

// A bound method's types as the page sees them: each argument's and the answer's TypeScript type
// (TypeScript marks in them for records), for the page's generated interface.
struct Signature {
  std::vector<std::string> Params;
  std::string Result;  // "void" for a method that answers null
};

// The answer of every call of the back end before the window application has it.
inline const base::Error ErrStarting = base::New("zorv is still starting");

using Svc = std::shared_ptr<::zorv::service::Service>;

namespace detail {

// The parameter and result types of a callable with one call operator (a non-generic lambda).
template <class T>
struct traits : traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct traits<R (C::*)(A...)> : traits<R (C::*)(A...) const> {};

template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<base::Result<T>> : std::true_type {};

// Drops the first N types of a tuple type.
template <size_t N, class Tuple>
struct dropFront;
template <class Tuple>
struct dropFront<0, Tuple> {
  using type = Tuple;
};
template <size_t N, class First, class... Rest>
requires(N > 0) struct dropFront<N, std::tuple<First, Rest...>> {
  using type = typename dropFront<N - 1, std::tuple<Rest...>>::type;
};

// Decodes a JSON array of exactly sizeof...(A) values into the tuple.
template <class... A, size_t... I>
base::Error decodeInto(std::string_view text, [[maybe_unused]] std::tuple<A...>* out,
                       std::index_sequence<I...>) {
  if (auto err = base::json::Validate(text)) return err;
  base::json::Source s(text);
  if (s.Peek() != base::json::Value::Type::kArray) {
    return base::New("the arguments have to be a list");
  }
  size_t total = base::json::Source(text).CountItems();
  if (total != sizeof...(A)) {
    return base::Errorf("want %d arguments, got %d", sizeof...(A), total);
  }
  s.BeginArray();
  base::json::Reader r;
  ((s.NextItem(), base::json::Codec<A>::Read(s, &std::get<I>(*out), r)), ...);
  return base::json::DecodeFailure(r);
}

// Runs fn and writes its answer as JSON.
template <class Fn, class... A>
base::Result<std::string> answer(Fn& fn, A&&... a) {
  using R = std::invoke_result_t<Fn&, A...>;
  if constexpr (std::is_void_v<R>) {
    fn(std::forward<A>(a)...);
    return "null";
  } else if constexpr (std::is_same_v<R, base::Error>) {
    if (base::Error err = fn(std::forward<A>(a)...)) return std::unexpected(err);
    return "null";
  } else if constexpr (isResult<R>::value) {
    auto r = fn(std::forward<A>(a)...);
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return "null";
    } else {
      return base::json::Marshal(*r);
    }
  } else {
    return base::json::Marshal(fn(std::forward<A>(a)...));
  }
}

// The page's type of the answer of a function whose result type is R.
template <class R>
std::string answerType(base::json::TypeScript& ts) {
  if constexpr (std::is_void_v<R> || std::is_same_v<R, base::Error>) {
    return "void";
  } else if constexpr (isResult<R>::value) {
    return answerType<typename R::value_type>(ts);
  } else {
    return base::json::TsType<std::decay_t<R>>::Of(ts);
  }
}

// The signature of a method that decodes Params and answers R.
template <class Params, class R>
Signature describe(base::json::TypeScript& ts) {
  return [&]<class... A>(std::tuple<A...>*) {
    Signature s;
    (s.Params.push_back(base::json::TsType<A>::Of(ts)), ...);
    s.Result = answerType<R>(ts);
    return s;
  }(static_cast<Params*>(nullptr));
}

}  // namespace detail

// A bound method as the window shell holds it (a ui::Method's target): the call, and how to
// describe its types for the page's generated interface.
struct Bound {
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> call;
  Signature (*describe)(base::json::TypeScript&) = nullptr;

  base::Result<std::string> operator()(const base::Context& ctx, std::string_view args) const {
    return call(ctx, args);
  }
};

// The page's answer of a method that gives its record along with its error: the error, when
// there is one, else the record.
template <class T>
base::Result<T> Either(std::pair<T, base::Error> got) {
  if (got.second) return std::unexpected(got.second);
  return std::move(got.first);
}

// Decodes a call's positional arguments into the given types.
template <class... A>
base::Result<std::tuple<A...>> Args(std::string_view text) {
  std::tuple<A...> out;
  if (base::Error err = detail::decodeInto(text, &out, std::index_sequence_for<A...>{})) {
    return std::unexpected(err);
  }
  return out;
}

// The methods of one page service, built up and then handed to the window application's Bind.
class Table {
 public:
  // gate answers the attached service, or why there is none (ErrStarting).
  explicit Table(std::function<base::Result<Svc>()> gate) : gate_(std::move(gate)) {}

  // A method that works without the back end: fn(const base::Context&, args...).
  template <class Fn>
  Table& Plain(const std::string& name, Fn fn) {
    using Params = typename detail::dropFront<1, typename detail::traits<Fn>::args>::type;
    using R = typename detail::traits<Fn>::result;
    methods_[name] =
        Bound{[fn = std::move(fn)](const base::Context& ctx, std::string_view text) mutable
              -> base::Result<std::string> { return run<Params>(fn, text, ctx); },
              &detail::describe<Params, R>};
    return *this;
  }

  // A method of the back end: fn(const base::Context&, const Svc&, args...), run only once the
  // service is attached.
  template <class Fn>
  Table& Served(const std::string& name, Fn fn) {
    using Params = typename detail::dropFront<2, typename detail::traits<Fn>::args>::type;
    using R = typename detail::traits<Fn>::result;
    methods_[name] = Bound{
        [gate = gate_, fn = std::move(fn)](
            const base::Context& ctx, std::string_view text) mutable -> base::Result<std::string> {
          auto svc = gate();
          if (!svc) return std::unexpected(svc.error());
          return run<Params>(fn, text, ctx, *svc);
        },
        &detail::describe<Params, R>};
    return *this;
  }

  std::map<std::string, ui::Method> Take() { return std::move(methods_); }

 private:
  // Decodes the arguments into Params and runs fn with the leading values, then them.
  template <class Params, class Fn, class... Lead>
  static base::Result<std::string> run(Fn& fn, std::string_view text, Lead&&... lead) {
    return [&]<class... A>(std::tuple<A...>*) -> base::Result<std::string> {
      auto args = Args<A...>(text);
      if (!args) return std::unexpected(args.error());
      return std::apply(
          [&](A&... a) { return detail::answer(fn, std::forward<Lead>(lead)..., std::move(a)...); },
          *args);
    }(static_cast<Params*>(nullptr));
  }

  std::function<base::Result<Svc>()> gate_;
  std::map<std::string, ui::Method> methods_;
};

}  // namespace zorv::bind
