#include <fmt/format.h>

#include <algorithm>

#include "audit/audit.h"
#include "backup/events/events.h"
#include "backup/library/library.h"
#include "base/clock.h"
#include "base/text.h"

namespace backup {
namespace {

// Exactly YYYY-MM-DD naming a day that exists.
bool ValidDate(std::string_view d) {
  // The length is tested first, which keeps the fixed positions read here and below within the
  // text.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // The eight positions besides the dashes must be digits, so std::stoi below can neither throw
  // nor meet a sign or a space.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const int m = std::stoi(std::string(d.substr(5, 2)));
  const int day = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. So 2024-02-29 passes, while for 2023-02-29 the last
  // day is 28 and the date is refused.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so m - 1 stays within the table.
  const int last = (m == 2 && leap) ? 29 : kDays[m - 1];
  return day <= last;
}

// The event's folder on every drive is "<date>_<slug of name>_e<id>": 10 bytes of date, 2 of
// "_e", up to 19 digits of id and one "_", 32 bytes besides the slug within the 255 a folder name may
// have. A slug has at most one byte for each character of the name (a run of other characters is
// one "-"), so 200 characters always fit, and a name that long is a sentence already.
constexpr size_t kEventNameMaxChars = 200;

size_t Characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += base::DecodeRune(s, i).second;
  return n;
}

// The fixed part of an example event; its id, date and creation time are filled in when
// SeedExamples inserts it.
struct Example {
  const char* name;
  int min_copies;
};
constexpr Example kExamples[] = {
    {"Mirel & Tobek \xe2\x80\x94 Wedding (example)", 2},
    {"Vessa \xe2\x80\x94 Studio portraits (example)", 1},
};
constexpr const char* kExampleOwners[] = {"Mirel (main camera)", "Tobek (second shooter)"};

}  // namespace

base::Result<Event> Events::CreateEvent(const base::Context& ctx, const std::string& actor, const std::string& name,
                                        const std::string& date, int min_copies,
                                        const std::vector<int64_t>& location_ids) {
  Event ev;
  ev.Name = base::TrimSpace(name);
  if (ev.Name.empty()) return base::Fail("event name is required");
  if (base::HasControl(ev.Name)) return base::Fail("event name must not contain control characters");
  if (Characters(ev.Name) > kEventNameMaxChars) {
    return base::Fail(fmt::format("event name is longer than {} characters", kEventNameMaxChars));
  }
  ev.Date = base::TrimSpace(date);
  if (ev.Date.empty()) return base::Fail("event date is required");
  if (!ValidDate(ev.Date)) {
    return base::Fail(fmt::format("event date {} is not a valid date (YYYY-MM-DD)", base::Quote(ev.Date)));
  }
  if (location_ids.empty()) return base::Fail("choose at least one location");
  if (min_copies < 1 || min_copies > kMaxMinCopies) {
    return base::Fail(
        fmt::format("the minimum number of copies must be from 1 to {}, not {}", kMaxMinCopies, min_copies));
  }
  ev.MinCopies = min_copies;
  ev.Status = "open";
  ev.CreatedAt = store::Now();
  ev.Layout = 2;
  // The record lists the event's locations as the library does: ascending.
  ev.LocationIDs = location_ids;
  std::sort(ev.LocationIDs->begin(), ev.LocationIDs->end());

  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto id = lib_.nextID(ctx, tx, "events");
    if (!id) return std::unexpected(id.error());
    ev.ID = *id;
    auto ins =
        tx.Exec("INSERT INTO events (id, name, event_date, min_copies, created_at, layout) VALUES (?, ?, ?, ?, ?, ?)",
                {ev.ID, ev.Name, ev.Date, ev.MinCopies, ev.CreatedAt, ev.Layout});
    if (!ins) return std::unexpected(ins.error());
    for (int64_t loc : location_ids) {
      auto r = tx.Exec("INSERT INTO event_locations (event_id, location_id) VALUES (?, ?)", {ev.ID, loc});
      if (!r) return base::Wrap(fmt::format("location {}", loc), r.error());
    }
    return audit::Append(ctx, tx, actor, "event.create", entity("event", ev.ID), ToJson(ev));
  });
  if (!st) return std::unexpected(st.error());
  lib_.notify("data:changed");
  return ev;
}

base::Status Events::AddEventLocation(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                      int64_t location_id) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  if (ev->Status != "open") return base::Fail("event is not open");
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    // Adding a location the event already has changes no row, yet the call succeeds and is audited
    // like any other.
    auto r = tx.Exec("INSERT INTO event_locations (event_id, location_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                     {event_id, location_id});
    if (!r) return std::unexpected(r.error());
    return audit::Append(ctx, tx, actor, "event.add_location", entity("event", event_id),
                         base::Json{{"locationId", location_id}});
  });
  if (!st) return st;
  lib_.notify("data:changed");
  return {};
}

base::Result<Event> Events::GetEvent(const base::Context& ctx, int64_t id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = lib_.db().QueryRow(
      "SELECT id, name, event_date, status, min_copies, created_at, closed_at, close_override_reason, layout"
      " FROM events WHERE id = ?",
      {id});
  if (!row) {
    // Only a missing row becomes the "not found" error; other database errors are passed on as
    // they are.
    if (base::Is(row.error(), store::ErrNoRows)) return std::unexpected(notFound("event", id));
    return std::unexpected(row.error());
  }
  Event ev;
  ev.ID = row->Int(0);
  ev.Name = row->Text(1);
  ev.Date = row->Text(2);
  ev.Status = row->Text(3);
  ev.MinCopies = static_cast<int>(row->Int(4));
  ev.CreatedAt = row->Text(5);
  ev.ClosedAt = row->Text(6);
  ev.OverrideReason = row->Text(7);
  ev.Layout = static_cast<int>(row->Int(8));
  auto locs = lib_.db().Query("SELECT location_id FROM event_locations WHERE event_id = ? ORDER BY location_id", {id});
  if (!locs) return std::unexpected(locs.error());
  // LocationIDs stays unset, rather than becoming an empty list, for an event without locations,
  // such as a freshly seeded example.
  if (!locs->empty()) {
    ev.LocationIDs.emplace();
    for (const auto& r : *locs) ev.LocationIDs->push_back(r.Int(0));
  }
  return ev;
}

base::Status Events::SeedExamples(const base::Context& ctx) {
  auto marked = lib_.Meta(ctx, "examples");
  if (!marked) return std::unexpected(marked.error());
  if (marked->second) return {};
  auto count = lib_.db().QueryRow(
      "SELECT (SELECT count(*) FROM events) + (SELECT count(*) FROM locations) + (SELECT count(*) FROM "
      "deleted_events)");
  if (!count) return std::unexpected(count.error());
  const bool create = count->Int(0) == 0;
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    if (create) {
      const std::string today = base::LocalDate(std::chrono::system_clock::now());
      for (const auto& ex : kExamples) {
        auto id = lib_.nextID(ctx, tx, "events");
        if (!id) return std::unexpected(id.error());
        auto r = tx.Exec(
            "INSERT INTO events (id, name, event_date, min_copies, created_at, layout) VALUES (?, ?, ?, ?, ?, 2)",
            {*id, ex.name, today, ex.min_copies, store::Now()});
        if (!r) return std::unexpected(r.error());
        base::Json payload = base::Json::object();
        payload["date"] = today;
        payload["example"] = true;
        payload["minCopies"] = ex.min_copies;
        payload["name"] = ex.name;
        if (auto a = audit::Append(ctx, tx, std::string(kSystemActor), "event.create", entity("event", *id), payload);
            !a)
          return a;
      }
      auto owners =
          base::EncodeJSON(base::Json(std::vector<std::string>(std::begin(kExampleOwners), std::end(kExampleOwners))));
      if (!owners) return std::unexpected(owners.error());
      auto r = tx.Exec(
          "INSERT INTO meta (key, value) VALUES ('example_owners', ?)"
          " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
          {*owners});
      if (!r) return std::unexpected(r.error());
    }
    auto r =
        tx.Exec("INSERT INTO meta (key, value) VALUES ('examples', '1') ON CONFLICT (key) DO UPDATE SET value = '1'");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  if (!st) return st;
  if (create) lib_.notify("data:changed");
  return {};
}

}  // namespace backup
