// A record's JSON form written once: a table of its fields (the key, where the value comes from,
// how it is written), from which both its JSON and the field list that the front end's types are
// checked against come. nlohmann's type macros cannot say "left out when empty" or "null when
// empty", and the bytes (key order included) are what stored payloads and hashed summaries hold,
// so the table says it field by field, in the order the keys are written.
//
// A record R is described by a specialisation of base::Record:
//
//   template <> struct base::Record<Event> {
//     static constexpr std::string_view kName = "Event";  // its name in the front end's types
//     static constexpr auto kFields = std::tuple{
//         Plain("id", &Event::ID),
//         OmitEmpty("closedAt", &Event::ClosedAt),
//         ...};
//     static constexpr bool kListNullWhenEmpty = true;  // optional: its lists are null when empty
//   };
//
// and its ToJson is then WriteRecord(r).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace base {

// How a field is written.
enum class Form {
  kPlain,      // always, as its value (an absent optional as null)
  kOmitEmpty,  // left out when empty: "", 0, [], {}, an absent optional, a value whose Empty() holds
  kNullEmpty,  // null when empty, else its value
  kInline,     // a record whose keys are written into this one, in this field's place
};

template <typename R, typename Get, Form How>
struct Field {
  std::string_view Key;
  Get Getter;  // a data member, or a function of the record for a value worked out from it
  // When set, the key is written only for the records where it holds: a key that goes with another.
  bool (*Only)(const R&) = nullptr;

  using Value = std::remove_cvref_t<std::invoke_result_t<const Get&, const R&>>;
  static constexpr Form kForm = How;

  constexpr Field When(bool (*pred)(const R&)) const {
    Field f = *this;
    f.Only = pred;
    return f;
  }
};

// The description of R; see above.
template <typename R>
struct Record;

template <typename R>
concept Described = requires {
  Record<R>::kName;
  Record<R>::kFields;
};

// The fields, by how they are written; a value worked out from the record names the record type:
// Plain<CardFrame>("jpeg", [](const CardFrame& f) { ... }).
template <typename R, typename M>
constexpr auto Plain(std::string_view key, M R::*m) {
  return Field<R, M R::*, Form::kPlain>{key, m};
}
template <typename R, typename F>
  requires std::is_invocable_v<const F&, const R&>
constexpr auto Plain(std::string_view key, F f) {
  return Field<R, F, Form::kPlain>{key, f};
}
template <typename R, typename M>
constexpr auto OmitEmpty(std::string_view key, M R::*m) {
  return Field<R, M R::*, Form::kOmitEmpty>{key, m};
}
template <typename R, typename M>
constexpr auto NullEmpty(std::string_view key, M R::*m) {
  return Field<R, M R::*, Form::kNullEmpty>{key, m};
}
template <typename R, typename M>
constexpr auto Inline(M R::*m) {
  return Field<R, M R::*, Form::kInline>{"", m};
}

namespace record {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <typename T>
constexpr bool ListNullWhenEmpty() {
  if constexpr (requires { Record<T>::kListNullWhenEmpty; }) {
    return Record<T>::kListNullWhenEmpty;
  } else {
    return false;
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (requires { v.Empty(); }) {
    return v.Empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    static_assert(std::is_arithmetic_v<T>, "a field left out or null when empty needs a value that can be empty");
    return v == T{};
  }
}

template <typename K>
std::string KeyText(const K& k) {
  if constexpr (std::is_arithmetic_v<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}

}  // namespace record

template <typename T>
Json WriteValue(const T& v);

template <Described R>
Json WriteRecord(const R& r);

// A list: its elements in order; [] when empty, null for records whose lists are null when empty.
template <typename T>
Json WriteList(const std::vector<T>& list) {
  if constexpr (record::ListNullWhenEmpty<T>()) {
    if (list.empty()) return nullptr;
  }
  Json j = Json::array();
  for (const auto& e : list) j.push_back(WriteValue(e));
  return j;
}

// A value as it is written: a described record as its table says, a list element by element, a map
// as an object with its keys (ids in decimal) in ascending byte order, an absent optional as null,
// anything else as nlohmann converts it.
template <typename T>
Json WriteValue(const T& v) {
  if constexpr (Described<T>) {
    return WriteRecord(v);
  } else if constexpr (record::IsOptional<T>::value) {
    return v ? WriteValue(*v) : Json(nullptr);
  } else if constexpr (record::IsVector<T>::value) {
    return WriteList(v);
  } else if constexpr (record::IsMap<T>::value) {
    Json j = Json::object();
    for (const auto& [k, x] : v) j[record::KeyText(k)] = WriteValue(x);
    return SortedKeys(j);
  } else {
    return Json(v);
  }
}

namespace record {

template <typename R, typename Get, Form How>
void WriteField(Json& j, const R& r, const Field<R, Get, How>& f) {
  if (f.Only && !f.Only(r)) return;
  const auto& v = std::invoke(f.Getter, r);
  if constexpr (How == Form::kInline) {
    Json sub = WriteValue(v);
    for (auto it = sub.begin(); it != sub.end(); ++it) j[it.key()] = std::move(it.value());
  } else if constexpr (How == Form::kOmitEmpty) {
    if (!IsEmpty(v)) j[std::string(f.Key)] = WriteValue(v);
  } else if constexpr (How == Form::kNullEmpty) {
    j[std::string(f.Key)] = IsEmpty(v) ? Json(nullptr) : WriteValue(v);
  } else {
    j[std::string(f.Key)] = WriteValue(v);
  }
}

}  // namespace record

// The record's JSON object, its keys in the order of its table.
template <Described R>
Json WriteRecord(const R& r) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (record::WriteField(j, r, f), ...); }, Record<R>::kFields);
  return j;
}

// A list of records that have a ToJson, element by element; [] when empty. Modules bring it in
// beside their records' ToJson (`using base::ToJson;`), so that a list of them is written as
// they are. Lists written otherwise (null when empty) have an overload of their own.
template <typename T>
  requires requires(const T& t) {
    { ToJson(t) } -> std::same_as<Json>;
  }
Json ToJson(const std::vector<T>& list) {
  Json j = Json::array();
  for (const auto& e : list) j.push_back(ToJson(e));
  return j;
}

// --- the field lists, for the check of the front end's types ---

namespace record {

// A value's type as the front end's types spell it: number, string, boolean, T[], T[] | null for
// the lists that are null when empty, Record<string, T> for a map, a described record's name.
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (Described<T>) {
    return std::string(Record<T>::kName);
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    return TypeName<E>() + "[]" + (ListNullWhenEmpty<E>() ? " | null" : "");
  } else if constexpr (IsMap<T>::value) {
    return "Record<string, " + TypeName<typename T::mapped_type>() + ">";
  } else {
    static_assert(Described<T>, "a record's field needs a type the front end can name: describe it");
    return "";
  }
}

// "T | null", once.
inline std::string Nullable(std::string type) { return type.ends_with(" | null") ? type : type + " | null"; }

template <Described R>
Json FieldTypes();

template <typename R, typename Get, Form How>
void AddFieldType(Json& out, const Field<R, Get, How>& f) {
  using V = typename Field<R, Get, How>::Value;
  if constexpr (How == Form::kInline) {
    const Json sub = FieldTypes<V>();
    for (auto it = sub.begin(); it != sub.end(); ++it) out[it.key()] = it.value();
  } else {
    const bool omitted = How == Form::kOmitEmpty || f.Only != nullptr;
    const bool null = How == Form::kNullEmpty || (How == Form::kPlain && IsOptional<V>::value);
    const std::string type = TypeName<V>();
    out[std::string(f.Key) + (omitted ? "?" : "")] = null ? Nullable(type) : type;
  }
}

// The records a field's value holds: a described record, or one in an optional, a list or a map.
template <typename T>
struct Inner {
  using type = T;
};
template <typename T>
struct Inner<std::optional<T>> : Inner<T> {};
template <typename T>
struct Inner<std::vector<T>> : Inner<T> {};
template <typename K, typename V>
struct Inner<std::map<K, V>> : Inner<V> {};

template <typename T>
void AddSchema(Json& out);

template <typename R, typename Get, Form How>
void AddInnerSchema(Json& out, const Field<R, Get, How>&) {
  AddSchema<typename Inner<typename Field<R, Get, How>::Value>::type>(out);
}

template <Described R>
Json FieldTypes() {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (AddFieldType(j, f), ...); }, Record<R>::kFields);
  return j;
}

template <typename T>
void AddSchema(Json& out) {
  if constexpr (Described<T>) {
    const std::string name(Record<T>::kName);
    if (out.contains(name)) return;
    out[name] = FieldTypes<T>();
    std::apply([&](const auto&... f) { (AddInnerSchema(out, f), ...); }, Record<T>::kFields);
  }
}

}  // namespace record

// The records and every record their fields hold, by name: {"Event": {"id": "number",
// "closedAt?": "string", "locationIds": "number[] | null", ...}, ...}, a key that may be left out
// marked with "?", records in name order and keys in the order they are written.
template <Described... R>
Json RecordSchemas() {
  Json out = Json::object();
  (record::AddSchema<R>(out), ...);
  return SortedKeys(out);
}

}  // namespace base
