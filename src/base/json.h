// Byte-exact JSON. Values are nlohmann's ordered_json, which keeps object members in the order they
// were added (a record's fields in declaration order); the encoder writes them as Go's encoding/json
// does, since stored payloads, markers and hashed summaries depend on every byte.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact text: no blanks; strings with \" \\ \b \f \n \r \t, other control bytes as \u00XX,
// <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and every byte of invalid UTF-8 as
// \ufffd. Integers as integers, other numbers in their shortest form. Fails only for NaN or infinity.
Result<std::string> EncodeJSON(const Json& v);

// The same, indented: each member on its own line starting with prefix and one indent per level,
// "key": value, empty objects and arrays kept as {} and [].
Result<std::string> EncodeJSONIndent(const Json& v, std::string_view prefix, std::string_view indent);

// The object with its members in ascending byte order of their keys (how maps are written).
Json SortedKeys(const Json& obj);

// Parses a JSON text; never throws.
Result<Json> ParseJSON(std::string_view text);

}  // namespace base
