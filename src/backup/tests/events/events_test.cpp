#include <fmt/format.h>

#include "base/clock.h"
#include "base/path.h"
#include "location/location.h"
#include "backup/tests/fixture.h"
#include "backup/events/events.h"

namespace backup {
namespace {

using testing::ServiceTest;

class Events : public ServiceTest {};

TEST_F(Events, createChecksItsArgumentsInOrder) {
  const int64_t loc = AddLocationRow();
  struct Case {
    std::string name, date;
    std::vector<int64_t> locs;
    std::string want;
    int copies = 2;
  };
  const Case cases[] = {
      {"  ", "2026-01-01", {loc}, "event name is required"},
      {std::string("Gala\0x", 6), "", {}, "event name must not contain control characters"},
      {"Gala\x01", "2026-01-01", {loc}, "event name must not contain control characters"},
      {"Ga\x7fla", "2026-01-01", {loc}, "event name must not contain control characters"},
      {"Ga\xc2\x9bla", "2026-01-01", {loc}, "event name must not contain control characters"},  // U+009B
      {"Ga\nla", "2026-01-01", {loc}, "event name must not contain control characters"},
      {"", "", {}, "event name is required"},
      {"Gala", " \t", {}, "event date is required"},
      {"  Spring Gala  ", "2025-02-29", {loc}, "event date \"2025-02-29\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2025-2-3", {loc}, "event date \"2025-2-3\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2025-04-31", {loc}, "event date \"2025-04-31\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2025-13-01", {loc}, "event date \"2025-13-01\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "1900-02-29", {loc}, "event date \"1900-02-29\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2025-02-28", {}, "choose at least one location"},
      {"Gala", "2025-02-28", {loc}, "the minimum number of copies must be from 1 to 10, not 0", 0},
      {"Gala", "2025-02-28", {loc}, "the minimum number of copies must be from 1 to 10, not -5", -5},
      {"Gala", "2025-02-28", {loc}, "the minimum number of copies must be from 1 to 10, not 11", 11},
      {"Gala", "2025-02-28", {loc}, "the minimum number of copies must be from 1 to 10, not 2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    auto ev = svc->Events().CreateEvent(ctx, "ana", c.name, c.date, c.copies, c.locs);
    ASSERT_FALSE(ev) << c.name << " " << c.date;
    EXPECT_EQ(ev.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
  EXPECT_TRUE(Audit().empty());
  EXPECT_TRUE(NoteNames().empty());
}

TEST_F(Events, createStoresTrimmedEventWithItsAuditEntry) {
  const int64_t a = AddLocationRow("A"), b = AddLocationRow("B");
  auto ev = svc->Events().CreateEvent(ctx, "ana", "  Spring Gala  ", "2024-02-29", 1, {b, a});
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->ID, 1);
  EXPECT_EQ(ev->Name, "Spring Gala");
  EXPECT_EQ(ev->MinCopies, 1);
  EXPECT_EQ(ev->Layout, 2);
  auto stored = svc->Events().GetEvent(ctx, ev->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::EncodeJSON(ToJson(*stored)).value(), base::EncodeJSON(ToJson(*ev)).value());
  EXPECT_EQ(stored->LocationIDs, (std::vector<int64_t>{a, b}));
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "event.create");
  EXPECT_EQ(entries[0].Entity, "event:1");
  EXPECT_EQ(entries[0].Actor, "ana");
  EXPECT_EQ(entries[0].Payload, fmt::format(R"({{"id":1,"name":"Spring Gala","date":"2024-02-29","status":"open",)"
                                            R"("minCopies":1,"createdAt":"{}","locationIds":[1,2],"layout":2}})",
                                            ev->CreatedAt));
  EXPECT_EQ(NoteNames(), std::vector<std::string>{"data:changed"});
  // More copies than locations is the user's choice, up to the most there can be.
  EXPECT_TRUE(svc->Events().CreateEvent(ctx, "ana", "Big", "2026-06-01", 5, {a, b}));
  EXPECT_TRUE(svc->Events().CreateEvent(ctx, "ana", "Bigger", "2026-06-01", 10, {a, b}));
}

// A name is refused when it could not make a folder on the drives; one that is taken makes its
// folder whole, with room for the longest id there can be.
TEST_F(Events, aNameMustFitTheEventsFolder) {
  const int64_t loc = AddLocationRow();
  auto times = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", camera = "\xf0\x9f\x93\xb7";
  struct Case {
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {std::string(200, 'a'), true},
      {"  " + std::string(200, 'a') + "  ", true},  // the blanks around it are trimmed first
      {std::string(201, 'a'), false},
      {std::string(255, 'a'), false},
      {std::string(256, 'a'), false},
      {std::string(3000, 'a'), false},
      {std::string(100000, 'a'), false},
      {times(e_acute, 200), true},  // characters count, not bytes: 400 bytes
      {times(camera, 200), true},   // 800 bytes
      {times(e_acute, 201), false},
      {std::string(199, 'a') + euro, true},
      {std::string(200, 'a') + euro, false},
      {times("a" + euro, 100), true},
      {times("a" + euro, 100) + "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes: {}", c.name.size(), c.name.substr(0, 12)));
    auto ev = svc->Events().CreateEvent(ctx, "ana", c.name, "2026-01-01", 1, {loc});
    if (!c.taken) {
      ASSERT_FALSE(ev);
      EXPECT_EQ(ev.error().message(), "event name is longer than 200 characters");
      continue;
    }
    ASSERT_TRUE(ev) << ev.error().message();
    const std::string folder = base::BasePath(location::EventDir("/r", INT64_MAX, ev->Date, ev->Name));
    EXPECT_EQ(folder, fmt::format("2026-01-01_{}_e{}", location::Slug(ev->Name), INT64_MAX));
    EXPECT_LE(folder.size(), location::kMaxNameBytes);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE length(name) > 200"), 0);
}

TEST_F(Events, createWithABadLocationLeavesNothing) {
  const int64_t loc = AddLocationRow();
  for (const auto& locs : {std::vector<int64_t>{loc, loc}, std::vector<int64_t>{loc, 99}}) {
    auto ev = svc->Events().CreateEvent(ctx, "ana", "Gala", "2026-01-01", 2, locs);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().message().starts_with(fmt::format("location {}: ", locs[1]))) << ev.error().message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM event_locations"), 0);
  EXPECT_TRUE(Audit().empty());
}

TEST_F(Events, getAndAddLocation) {
  auto missing = svc->Events().GetEvent(ctx, 42);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "event 42 not found");

  const int64_t a = AddLocationRow("A"), b = AddLocationRow("B");
  auto ev = svc->Events().CreateEvent(ctx, "ana", "Gala", "2026-01-01", 2, {a});
  ASSERT_TRUE(ev);
  notes.clear();
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", ev->ID, b));
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", ev->ID, b));  // already there: still audited
  EXPECT_EQ(Count("SELECT count(*) FROM event_locations WHERE event_id = ?", {ev->ID}), 2);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Action, "event.add_location");
  EXPECT_EQ(entries[0].Payload, fmt::format(R"({{"locationId":{}}})", b));
  // Open screens refresh after each committed addition, and only then.
  EXPECT_EQ(NoteNames(), (std::vector<std::string>{"data:changed", "data:changed"}));
  notes.clear();
  EXPECT_FALSE(svc->Events().AddEventLocation(ctx, "ana", ev->ID, 99));
  EXPECT_TRUE(base::Is(svc->Events().AddEventLocation(ctx, "ana", 77, a).error(), ErrNotFound));
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closing' WHERE id = ?", {ev->ID}));
  EXPECT_EQ(svc->Events().AddEventLocation(ctx, "ana", ev->ID, a).error().message(), "event is not open");
  EXPECT_TRUE(NoteNames().empty());
}

TEST_F(Events, examplesAreCreatedOnceInAnEmptyLibrary) {
  ASSERT_TRUE(svc->Events().SeedExamples(ctx));
  auto rows = db->Query("SELECT name, event_date, status, layout, min_copies FROM events ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  const std::string today = base::LocalDate(std::chrono::system_clock::now());
  EXPECT_EQ((*rows)[0].Text(0), "Mirel & Tobek \xe2\x80\x94 Wedding (example)");
  EXPECT_EQ((*rows)[1].Text(0), "Vessa \xe2\x80\x94 Studio portraits (example)");
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Text(1), today);
    EXPECT_EQ(r.Text(2), "open");
    EXPECT_EQ(r.Int(3), 2);
  }
  EXPECT_EQ((*rows)[0].Int(4), 2);
  EXPECT_EQ((*rows)[1].Int(4), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_locations"), 0);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Actor, "system");
  EXPECT_EQ(entries[1].Payload, fmt::format(R"({{"date":"{}","example":true,"minCopies":2,"name":"Mirel \u0026 Tobek )"
                                            "\xe2\x80\x94"
                                            R"x( Wedding (example)"}})x",
                                            today));
  EXPECT_EQ(lib().Meta(ctx, "example_owners")->first, R"x(["Mirel (main camera)","Tobek (second shooter)"])x");
  EXPECT_EQ(lib().Meta(ctx, "examples")->first, "1");
  EXPECT_EQ(NoteNames(), std::vector<std::string>{"data:changed"});

  ASSERT_TRUE(svc->Events().SeedExamples(ctx));  // a second start creates nothing
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(NoteNames().size(), 1u);
}

TEST_F(Events, libraryWithDataIsOnlyMarked) {
  AddLocationRow();
  ASSERT_TRUE(svc->Events().SeedExamples(ctx));
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(lib().Meta(ctx, "examples")->first, "1");
  EXPECT_FALSE(lib().Meta(ctx, "example_owners")->second);
  EXPECT_TRUE(Audit().empty());
  EXPECT_TRUE(NoteNames().empty());
}

}  // namespace
}  // namespace backup
