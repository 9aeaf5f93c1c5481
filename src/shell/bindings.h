// Binding C++ operations to the registry by name: arguments are decoded from the JSON array in
// order and checked for count and type, results are encoded with the records' own JSON forms, and
// an operation's error becomes a failed call with its message.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "backup/backup.h"
#include "base/json.h"
#include "shell/bridge.h"

namespace shell {

class App;
class DialogBroker;

// Registers every operation of the application that exists: the App's and the service's, and, with
// a broker, AnswerDialog and ListFolder for dialogs shown by the front end.
void BindOperations(Registry& registry, App& app, DialogBroker* dialogs);

// Asks for a file name ("<date slug>_<name slug>.<csv|json>") in the save dialog titled "Export event
// report" and writes the event's report there (0644, replacing a file). "" when the user cancels;
// any format but "csv" is JSON.
base::Result<std::string> ExportReport(App& app, int64_t event_id, const std::string& format);

// The folders of an absolute path for a folder dialog: {"path", "parent", "folders"} with the
// folder names in byte order, hidden ones left out; read under the drive guard.
base::Result<base::Json> ListFolder(const std::string& path);

namespace bind {

// Decoding one argument: From gives nullopt for a value of the wrong type; Want names the type.
template <typename T>
struct Arg;

template <>
struct Arg<int64_t> {
  static constexpr const char* Want = "an integer";
  static std::optional<int64_t> From(const base::Json& j) {
    // nlohmann keeps non-negative integers unsigned: one beyond int64 is no id, where a plain
    // conversion would wrap 18446744073709551615 into -1.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    if (j.is_number_integer()) return j.get<int64_t>();
    if (j.is_number_float()) {
      const double d = j.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
};

template <>
struct Arg<int> {
  static constexpr const char* Want = "an integer";
  static std::optional<int> From(const base::Json& j) {
    auto v = Arg<int64_t>::From(j);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int>(*v);
  }
};

template <>
struct Arg<bool> {
  static constexpr const char* Want = "true or false";
  static std::optional<bool> From(const base::Json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
  }
};

template <>
struct Arg<std::string> {
  static constexpr const char* Want = "a string";
  static std::optional<std::string> From(const base::Json& j) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  }
};

// {"locationId", "eventId", "unackedOnly"}; a missing key (or null) is zero.
template <>
struct Arg<backup::DiscrepancyFilter> {
  static constexpr const char* Want = "a filter object";
  static std::optional<backup::DiscrepancyFilter> From(const base::Json& j) {
    if (!j.is_object()) return std::nullopt;
    backup::DiscrepancyFilter f;
    auto field = [&]<typename T>(const char* key, T& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      auto v = Arg<T>::From(*it);
      if (v) out = *v;
      return v.has_value();
    };
    if (!field("locationId", f.LocationID) || !field("eventId", f.EventID) || !field("unackedOnly", f.UnackedOnly)) {
      return std::nullopt;
    }
    return f;
  }
};

// An argument that may be left out (at the end of the list) or given as null: nullopt then.
template <typename T>
struct Arg<std::optional<T>> {
  static constexpr const char* Want = Arg<T>::Want;
  static std::optional<std::optional<T>> From(const base::Json& j) {
    std::optional<std::optional<T>> out;
    if (j.is_null()) {
      out.emplace(std::nullopt);
    } else if (auto v = Arg<T>::From(j)) {
      out.emplace(std::move(*v));
    }
    return out;
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How many of the parameters, counted from the last, may be left out.
template <typename Tuple, size_t N = std::tuple_size_v<Tuple>>
constexpr size_t OptionalTail() {
  if constexpr (N == 0) {
    return 0;
  } else if constexpr (IsOptional<std::tuple_element_t<N - 1, Tuple>>::value) {
    return 1 + OptionalTail<Tuple, N - 1>();
  } else {
    return 0;
  }
}

template <typename T>
struct Arg<std::vector<T>> {
  static constexpr const char* Want = "a list";
  static std::optional<std::vector<T>> From(const base::Json& j) {
    // null is the empty list, as the front end sends an absent list.
    if (j.is_null()) return std::vector<T>{};
    if (!j.is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& e : j) {
      auto v = Arg<T>::From(e);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A value as JSON: the record's ToJson when it has one, a list element by element, else the value
// as nlohmann converts it.
template <typename T>
base::Json Encode(const T& v) {
  if constexpr (requires { ToJson(v); }) {
    return ToJson(v);
  } else if constexpr (IsVector<T>::value) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else {
    return base::Json(v);
  }
}

template <typename T>
struct Outcome {
  static std::expected<base::Json, CallError> Of(T&& v) { return Encode(v); }
};
template <typename T>
struct Outcome<base::Result<T>> {
  static std::expected<base::Json, CallError> Of(base::Result<T>&& r) {
    if (!r) return std::unexpected(CallError{CallFailure::kOperation, r.error().message()});
    return Encode(*r);
  }
};
template <>
struct Outcome<base::Status> {
  static std::expected<base::Json, CallError> Of(base::Status&& r) {
    if (!r) return std::unexpected(CallError{CallFailure::kOperation, r.error().message()});
    return base::Json(nullptr);
  }
};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename F, typename Tuple, size_t... I>
std::expected<base::Json, CallError> Invoke(const std::string& name, const F& fn, const base::Json& args,
                                            std::index_sequence<I...>) {
  static const base::Json left_out;  // null, for the optional arguments not given
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> decoded{
      Arg<std::tuple_element_t<I, Tuple>>::From(I < args.size() ? args[I] : left_out)...};
  std::optional<CallError> bad;
  (
      [&] {
        if (!bad && !std::get<I>(decoded)) {
          bad = CallError{CallFailure::kArguments, fmt::format("argument {} of {} must be {}", I + 1, name,
                                                               Arg<std::tuple_element_t<I, Tuple>>::Want)};
        }
      }(),
      ...);
  if (bad) return std::unexpected(*bad);
  using R = typename Signature<F>::Result;
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(decoded))...);
    return base::Json(nullptr);
  } else {
    return Outcome<R>::Of(fn(std::move(*std::get<I>(decoded))...));
  }
}

}  // namespace bind

// Registers fn, a lambda, under name: its parameters are the operation's arguments in order. Trailing
// parameters of a std::optional type may be left out by the caller ("takes 6 to 7 arguments").
template <typename F>
void Bind(Registry& registry, const std::string& name, F fn) {
  using Args = typename bind::Signature<F>::Args;
  registry.Add(name, [name, fn = std::move(fn)](const base::Json& args) -> std::expected<base::Json, CallError> {
    constexpr size_t n = std::tuple_size_v<Args>;
    constexpr size_t least = n - bind::OptionalTail<Args>();
    if (!args.is_array() || args.size() < least || args.size() > n) {
      const std::string counted = least == n ? fmt::format("{}", n) : fmt::format("{} to {}", least, n);
      return std::unexpected(
          CallError{CallFailure::kArguments, fmt::format("{} takes {} argument{}, got {}", name, counted,
                                                         n == 1 ? "" : "s", args.is_array() ? args.size() : 1)});
    }
    return bind::Invoke<F, Args>(name, fn, args, std::make_index_sequence<n>{});
  });
}

}  // namespace shell
