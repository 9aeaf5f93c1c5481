// The JSON forms of the location records (see base/record.h), with the keys the front end and the
// audit payloads use. A location's Library and AcceptLegacy are never written.
#pragma once

#include <string_view>
#include <tuple>

#include "base/record.h"
#include "location/location.h"

namespace base {

template <>
struct Record<location::Location> {
  using L = location::Location;
  static constexpr std::string_view kName = "Location";
  static constexpr auto kFields = std::tuple{
      Plain("id", &L::ID),
      Plain("kind", &L::Kind),
      Plain("label", &L::Label),
      Plain("volumeUuid", &L::VolumeUUID),
      Plain("rootPath", &L::RootPath),
      Plain("solidState", &L::SolidState),
      Plain("checksOff", &L::ChecksOff),
  };
};

// The marker file's content; the audit head (both keys) only once the drive has one.
template <>
struct Record<location::Marker> {
  using M = location::Marker;
  static constexpr std::string_view kName = "Marker";
  static constexpr auto kFields = std::tuple{
      Plain("locationId", &M::LocationID),
      Plain("label", &M::Label),
      OmitEmpty("library", &M::Library),
      OmitEmpty("auditSeq", &M::AuditSeq),
      Plain("auditHash", &M::AuditHash).When([](const M& m) { return m.AuditSeq != 0; }),
  };
};

template <>
struct Record<location::Status> {
  using S = location::Status;
  static constexpr std::string_view kName = "LocationStatus";
  static constexpr auto kFields = std::tuple{
      Plain("online", &S::Online), Plain("free", &S::Free),         Plain("usable", &S::Usable),
      Plain("total", &S::Total),   OmitEmpty("reason", &S::Reason),
  };
};

template <>
struct Record<location::AutoResult> {
  using A = location::AutoResult;
  static constexpr std::string_view kName = "AutoResult";
  static constexpr auto kFields = std::tuple{
      NullEmpty("locationIds", &A::LocationIDs),
      OmitEmpty("warning", &A::Warning),
  };
};

}  // namespace base
