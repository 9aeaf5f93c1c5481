// A call's body is whatever a page or another local program sends. Whatever it holds, it is either
// refused as JSON or, for operations of every argument type the bridge decodes, the call is either
// refused for its arguments with a message or gets exactly the values the JSON holds: a number
// becomes an id only when it is that integer, never one wrapped or rounded into another.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/bindings.h"
#include "shell/bridge.h"

namespace {

using base::Json;

void Fail(const char* why, const Json& args) {
  std::fprintf(stderr, "bridge arguments: %s: %s\n", why,
               args.dump(-1, ' ', true, Json::error_handler_t::replace).c_str());
  std::abort();
}

// The integer a JSON value stands for, when it is one an int64_t holds exactly.
bool ExactInteger(const Json& j, int64_t& out) {
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.0e15) return false;
    out = static_cast<int64_t>(d);
    return static_cast<double>(out) == d;
  }
  return false;
}

const Json* current = nullptr;  // the arguments of the call being checked, for the handlers

void CheckId(const Json& j, int64_t got) {
  int64_t want = 0;
  if (!ExactInteger(j, want) || want != got) Fail("an integer argument decoded to another value", *current);
}

shell::Registry& Operations() {
  static shell::Registry* r = [] {
    auto* reg = new shell::Registry;
    shell::Bind(*reg, "Ids", [](int64_t a, int b, std::vector<int64_t> list) {
      const Json& args = *current;
      CheckId(args[0], a);
      CheckId(args[1], b);
      if (!args[2].is_null() && list.size() != args[2].size()) Fail("a list lost elements", args);
      for (size_t i = 0; i < list.size(); ++i) CheckId(args[2][i], list[i]);
      return base::Result<int64_t>(a);
    });
    shell::Bind(*reg, "Texts", [](std::string s, bool flag, std::vector<std::string> names) {
      const Json& args = *current;
      if (!args[0].is_string() || args[0].get<std::string>() != s) Fail("a string argument changed", args);
      if (!args[1].is_boolean() || args[1].get<bool>() != flag) Fail("a boolean argument changed", args);
      if (!args[2].is_null() && names.size() != args[2].size()) Fail("a list of strings lost elements", args);
      return base::Result<std::string>(s);
    });
    shell::Bind(*reg, "Filter", [](backup::DiscrepancyFilter f) {
      const Json& j = (*current)[0];
      for (const auto& [key, got] : {std::pair<const char*, int64_t>{"locationId", f.LocationID},
                                     std::pair<const char*, int64_t>{"eventId", f.EventID}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
          if (got != 0) Fail("a missing filter key is not zero", *current);
        } else {
          CheckId(*it, got);
        }
      }
      return base::Ok();
    });
    shell::Bind(*reg, "Nothing", [] { return base::Ok(); });
    return reg;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().message().empty()) Fail("a body refused without a message", nullptr);
    return 0;
  }
  current = &*parsed;
  for (const char* op : {"Ids", "Texts", "Filter", "Nothing"}) {
    const auto r = Operations().Call(op, *parsed);
    if (r) continue;
    // The handlers above never fail, so any failure but the arguments' is an exception thrown while
    // decoding them, which the registry turned into a message.
    if (r.error().kind != shell::CallFailure::kArguments) Fail(r.error().message.c_str(), *parsed);
    if (r.error().message.empty()) Fail("arguments refused without a message", *parsed);
  }
  return 0;
}
