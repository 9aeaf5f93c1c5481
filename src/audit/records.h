// The JSON forms of the audit records (see base/record.h): an entry under the keys the front end
// reads, and a head as the head files, the markers and the lost-heads file hold it.
#pragma once

#include <string_view>
#include <tuple>

#include "audit/audit.h"
#include "base/record.h"

namespace base {

template <>
struct Record<audit::Entry> {
  using E = audit::Entry;
  static constexpr std::string_view kName = "AuditEntry";
  static constexpr auto kFields = std::tuple{
      Plain("seq", &E::Seq),           Plain("ts", &E::TS),         Plain("actor", &E::Actor),
      Plain("action", &E::Action),     Plain("entity", &E::Entity), Plain("payload", &E::Payload),
      Plain("prevHash", &E::PrevHash), Plain("hash", &E::Hash),
  };
};

template <>
struct Record<audit::Head> {
  using H = audit::Head;
  static constexpr std::string_view kName = "AuditHead";
  static constexpr auto kFields = std::tuple{Plain("seq", &H::Seq), Plain("hash", &H::Hash)};
};

}  // namespace base
