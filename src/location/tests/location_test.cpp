// The pure parts of locations: ownership, marker bytes, slugs, paths, the reserve, the choice.
#include "location/location.h"

#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "base/path.h"

namespace location {
namespace {

// Exact results are compared for fixed inputs, so the marker, JSON and warning texts are pinned to
// the byte. Most tests hold a table of rows and loop over it, and the text streamed into an
// expectation tells which row failed. EXPECT lets the remaining rows run, while ASSERT ends the
// test where the next lines would read a value that is not there. The tests share nothing but
// these two library ids and can run in any order.
constexpr std::string_view kLib = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherLib = "ffffffffffffffffffffffffffffffff";

TEST(Owns, needsTheSameLocationAndLibraryOrAnAcceptedLegacyMarker) {
  struct Case {
    const char* name;
    Marker marker;
    bool accept_legacy;
    bool want;
  };
  // The location id has to match in each row that is owned, and accepting legacy markers widens
  // nothing but the case of an empty library id: with it on, the marker of kOtherLib is still
  // refused. The audit fields are not named in the rows and stay 0 and empty.
  const std::array cases{
      Case{"same id and library", {7, "A", std::string(kLib)}, false, true},
      Case{"same id and library, legacy on", {7, "A", std::string(kLib)}, true, true},
      Case{"other location id", {8, "A", std::string(kLib)}, true, false},
      Case{"other library, same id", {7, "A", std::string(kOtherLib)}, true, false},
      Case{"legacy marker, legacy accepted", {7, "A", ""}, true, true},
      Case{"legacy marker, legacy refused", {7, "A", ""}, false, false},
      Case{"legacy marker, other id", {8, "A", ""}, true, false},
  };
  for (const auto& c : cases) {
    // The location is the same for each row except for the flag, so a differing answer comes from
    // the marker or from AcceptLegacy alone.
    Location loc{.ID = 7, .Kind = "drive", .Label = "A", .Library = std::string(kLib), .AcceptLegacy = c.accept_legacy};
    EXPECT_EQ(loc.Owns(c.marker), c.want) << c.name;
  }
  // A library without an id of its own owns only markers without one.
  Location bare{.ID = 7, .Library = ""};
  // AcceptLegacy keeps its default of false here, so the marker is owned because two empty library
  // ids are equal, not through the legacy rule.
  EXPECT_TRUE(bare.Owns(Marker{7, "A", ""}));
  EXPECT_FALSE(bare.Owns(Marker{7, "A", std::string(kLib)}));
}

TEST(Marker, bytesAreIndentedInKeyOrderWithEscapesAndNoFinalNewline) {
  EXPECT_EQ(EncodeMarker(Marker{12, "Drive <A> & \"B\"", std::string(kLib)}),
            "{\n"
            "  \"locationId\": 12,\n"
            "  \"label\": \"Drive \\u003cA\\u003e \\u0026 \\\"B\\\"\",\n"
            "  \"library\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
  // Non-ASCII text is not escaped: the two UTF-8 bytes of the accented letter go into the file as
  // they are.
  EXPECT_EQ(EncodeMarker(Marker{3, "Caf\xc3\xa9", ""}),
            "{\n"
            "  \"locationId\": 3,\n"
            "  \"label\": \"Caf\xc3\xa9\"\n"
            "}");
  // The audit chain's head as a backup there left it, last.
  EXPECT_EQ(EncodeMarker(Marker{3, "A", "lib", 41, "9f0e"}),
            "{\n"
            "  \"locationId\": 3,\n"
            "  \"label\": \"A\",\n"
            "  \"library\": \"lib\",\n"
            "  \"auditSeq\": 41,\n"
            "  \"auditHash\": \"9f0e\"\n"
            "}");
}

TEST(Marker, decodeAcceptsAnyObjectWithTheseKeys) {
  struct Case {
    const char* text;
    Marker want;
  };
  // A null value counts as a missing key, and neither nested unknown values nor white space around
  // the object disturb the decoding. Ids are not checked for range beyond fitting int64_t: the
  // largest value and a negative one both come through unchanged.
  const std::array cases{
      Case{R"({"locationId": 5, "label": "X", "library": "abc"})", {5, "X", "abc"}},
      Case{R"({"label":"only label","extra":[1,2,{"a":null}]})", {0, "only label", ""}},
      Case{R"({})", {0, "", ""}},
      Case{R"({"locationId": null, "library": null})", {0, "", ""}},
      Case{" \n{\"library\":\"L\",\"locationId\":9}\n", {9, "", "L"}},
      Case{R"({"locationId": 9223372036854775807})", {INT64_MAX, "", ""}},
      Case{R"({"locationId": -3})", {-3, "", ""}},
      Case{R"({"locationId": 2, "auditSeq": 17, "auditHash": "ab"})", {2, "", "", 17, "ab"}},
  };
  for (const auto& c : cases) {
    auto m = DecodeMarker(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->LocationID, c.want.LocationID) << c.text;
    EXPECT_EQ(m->Label, c.want.Label) << c.text;
    EXPECT_EQ(m->Library, c.want.Library) << c.text;
    EXPECT_EQ(m->AuditSeq, c.want.AuditSeq) << c.text;
    EXPECT_EQ(m->AuditHash, c.want.AuditHash) << c.text;
  }
  // What the encoder writes reads back as itself.
  const Marker m{42, "Drive <A> & \"B\"\n", "lib"};
  // The label carries escaped characters and a line break, so the round trip holds only if the
  // decoder undoes each escape the encoder writes.
  auto back = DecodeMarker(EncodeMarker(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->LocationID, 42);
  EXPECT_EQ(back->Label, m.Label);
  EXPECT_EQ(back->Library, "lib");
}

TEST(Marker, decodeRefusesWhatIsNoMarker) {
  for (const char* text :
       {"", "not json", "{\"locationId\": 1", "[1,2]", "\"text\"", "null", "7", R"({"locationId": "7"})",
        R"({"locationId": 1.5})", R"({"label": 3})", R"({"library": false})", R"({"locationId": 18446744073709551615})",
        R"({"auditSeq": "4"})", R"({"auditHash": 4})"}) {
    EXPECT_FALSE(DecodeMarker(text).has_value()) << text;
  }
}

TEST(Slug, keepsSafeCharactersAndCollapsesTheRest) {
  struct Case {
    std::string in, want;
  };
  const std::array cases{
      Case{"  Smith Wedding 2024 \t", "Smith-Wedding-2024"},
      Case{"2024-06-01", "2024-06-01"},
      Case{"Caf\xc3\xa9 Nord", "Caf-Nord"},
      Case{"Card A/B", "Card-A-B"},
      Case{"..hidden..", "hidden"},
      Case{"...", "untitled"},
      Case{"", "untitled"},
      Case{"   ", "untitled"},
      Case{"-.-", "untitled"},
      Case{"\xc3\xa9\xc3\xa8", "untitled"},
      Case{"_", "_"},
      Case{"a_b.c-d", "a_b.c-d"},
      Case{"../../etc", "etc"},
      Case{"a  //  b", "a-b"},
      Case{"\xc2\xa0\xe3\x80\x80Name\xe2\x80\x83", "Name"},  // no-break, ideographic and em spaces
      Case{"x\xff\xfey", "x-y"},                             // invalid UTF-8 is one run like any other
      Case{"Ünïcödé", "n-c-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(Paths, eventAndCardFolders) {
  EXPECT_EQ(EventDir("/v/D/Brimstow", 7, "2024-06-01", "Smith Wedding"), "/v/D/Brimstow/2024-06-01_Smith-Wedding_e7");
  // Two events may share a date and a name; the id at the end keeps their folders apart.
  EXPECT_NE(EventDir("/r", 7, "2024-06-01", "Same"), EventDir("/r", 8, "2024-06-01", "Same"));
  // A slash at the end of the root is not doubled, and the date and the name each fall back to
  // "untitled" on their own.
  EXPECT_EQ(EventDir("/r/", 1, "", "???"), "/r/untitled_untitled_e1");

  const std::string ev = "/r/2024-06-01_X_e1";
  EXPECT_EQ(CardDir(ev, 1, "Second Shooter", "Card 1"), ev + "/Card-1");
  EXPECT_EQ(CardDir(ev, 1, "", "Card 1"), ev + "/Card-1");
  EXPECT_EQ(CardDir(ev, 2, "Second Shooter", "Card 1"), ev + "/raw/Second-Shooter/Card-1");
  EXPECT_EQ(CardDir(ev, 2, "", "Card 1"), ev + "/raw/untitled/Card-1");
  // The label "../.." turns into "..-..", which is trimmed to nothing, so a card label cannot lead
  // out of the owner's folder. Layouts 0 and 3 take the same branch as 2, since only 1 is treated
  // apart.
  EXPECT_EQ(CardDir(ev, 0, "Me", "../.."), ev + "/raw/Me/untitled");
  EXPECT_EQ(CardDir(ev, 3, "Me", "C"), ev + "/raw/Me/C");
}

// A name too long for one folder, which only a library from before names had a limit can hold, is
// cut to fit; every name that fits keeps its folder exactly, as the drives already hold it.
TEST(Paths, aNameTooLongForOneFolderIsCutToFit) {
  const std::string date = "2024-06-01";
  // date "_" slug "_e7": a slug of 241 bytes makes exactly 255.
  struct Case {
    std::string name, want_slug;
  };
  const std::string a240(240, 'a');
  const std::array cases{
      Case{std::string(241, 'a'), std::string(241, 'a')},
      Case{std::string(242, 'a'), std::string(241, 'a')},
      Case{std::string(3000, 'b'), std::string(241, 'b')},
      Case{a240 + " and more", a240},          // the "-" left at the cut goes
      Case{a240 + "\xc3\xa9" + "tude", a240},  // as does the run of a character cut at its bytes
      Case{a240 + ".." + std::string(40, 'c'), a240},
      Case{std::string(239, 'a') + "\xe2\x82\xac" + "xyz", std::string(239, 'a') + "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 250));
    const std::string dir = EventDir("/r", 7, date, c.name);
    EXPECT_EQ(dir, "/r/" + date + "_" + c.want_slug + "_e7");
    EXPECT_LE(dir.size() - 3, kMaxNameBytes);
  }
  // The id keeps the cut folders of two events apart; a date no valid event has is cut too.
  EXPECT_NE(EventDir("/r", 7, date, std::string(300, 'x')), EventDir("/r", 8, date, std::string(300, 'x')));
  const std::string odd = EventDir("/r", INT64_MAX, std::string(400, '1'), std::string(400, 'x'));
  EXPECT_EQ(odd, fmt::format("/r/{}_{}_e{}", std::string(32, '1'), std::string(255 - 32 - 1 - 21, 'x'), INT64_MAX));

  const std::string ev = "/r/2024-06-01_X_e1";
  EXPECT_EQ(CardDir(ev, 2, std::string(255, 'o'), std::string(255, 'l')),
            ev + "/raw/" + std::string(255, 'o') + "/" + std::string(255, 'l'));
  EXPECT_EQ(CardDir(ev, 2, std::string(256, 'o'), std::string(1000, 'l') + "-c7"),
            ev + "/raw/" + std::string(255, 'o') + "/" + std::string(255, 'l'));
  EXPECT_EQ(CardDir(ev, 1, "", std::string(254, 'l') + "-c7"), ev + "/" + std::string(254, 'l'));
}

TEST(DestPath, staysInsideTheCardFolder) {
  const std::string card = "/v/D/Brimstow/ev/raw/Me/Card-1";
  struct Case {
    // A std::string, not a C string, because two rows hold a NUL byte and would otherwise end
    // there.
    std::string rel;
    std::string want;  // empty: refused
  };
  // The decision falls on the cleaned path: "a/../b" is just "b", while "a/../../x" cleans to
  // "../x" and is refused. "..x/y" and "..." are ordinary names that merely begin with dots. The
  // explicit lengths 5 and 11 keep the bytes after the NUL; without them the last row would be the
  // acceptable "DCIM/A".
  const std::array cases{
      Case{"DCIM/100/A.JPG", card + "/DCIM/100/A.JPG"},
      Case{"./DCIM//100/A.JPG", card + "/DCIM/100/A.JPG"},
      Case{"a/../b", card + "/b"},
      Case{"", card},
      Case{".", card},
      Case{"a/..", card},
      Case{"..x/y", card + "/..x/y"},
      Case{"...", card + "/..."},
      Case{"../x", ""},
      Case{"..", ""},
      Case{"/etc/x", ""},
      Case{"a/../../x", ""},
      Case{"//x", ""},
      Case{"a/b/../../../c", ""},
      Case{std::string("..\0/x", 5), ""},
      Case{std::string("DCIM/A\0.JPG", 11), ""},
  };
  for (const auto& c : cases) {
    auto got = DestPath(card, c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.rel << " gave " << *got;
      EXPECT_EQ(got.error().message(), "unsafe relative path: " + c.rel);
    } else {
      ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.rel;
      // Checks containment apart from the expected text. The rows that give the card folder itself
      // need PathWithin to count a folder as within itself.
      EXPECT_TRUE(base::PathWithin(*got, card)) << c.rel;
    }
  }
}

TEST(UsableBytes, reservesTwoPercentAtMost256MiB) {
  struct Case {
    int64_t free_bytes, total_bytes, want;
  };
  constexpr int64_t GB = 1'000'000'000;
  constexpr int64_t MiB256 = 268'435'456;
  const std::array cases{
      Case{20 * GB, 1000 * GB, 20 * GB - MiB256},   // 2 % would be 20 GB
      Case{1 * GB, 10 * GB, 1 * GB - 200'000'000},  // 2 % is 200 MB
      Case{100'000'000, 10 * GB, 0},                // below the reserve: nothing usable
      Case{200'000'000, 10 * GB, 0},                // exactly the reserve
      Case{MiB256 * 50, MiB256 * 50, MiB256 * 49},  // where both rules meet
      Case{0, 0, 0},
      Case{49, 49, 49},  // integer division: a tiny drive has no reserve
  };
  for (const auto& c : cases)
    EXPECT_EQ(UsableBytes(c.free_bytes, c.total_bytes), c.want) << c.free_bytes << "/" << c.total_bytes;
}

TEST(SelectAuto, prefersSolidStateThenMoreFreeSpace) {
  constexpr int64_t GB = 1'000'000'000;
  const std::vector<Candidate> three{{1, true, 100 * GB, true}, {2, true, 500 * GB, false}, {3, true, 200 * GB, true}};
  auto r = SelectAuto(three, 50 * GB, 2);
  EXPECT_EQ(r.LocationIDs, (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(r.Warning, "");

  r = SelectAuto(three, 50 * GB, 4);
  EXPECT_EQ(r.LocationIDs, (std::vector<int64_t>{3, 1, 2})) << "never cut to the minimum";
  EXPECT_EQ(r.Warning, "only 3 of the required 4 copies can be made");

  // Offline and too small ones drop out; exactly enough qualifies; ties keep their input order.
  const std::vector<Candidate> mixed{{10, false, 900 * GB, true}, {11, true, 50 * GB, false},
                                     {12, true, 49 * GB, true},   {13, true, 80 * GB, false},
                                     {14, true, 80 * GB, false},  {15, true, 50 * GB, true}};
  r = SelectAuto(mixed, 50 * GB, 2);
  EXPECT_EQ(r.LocationIDs, (std::vector<int64_t>{15, 13, 14, 11}));
  EXPECT_EQ(r.Warning, "");
}

TEST(SelectAuto, locationsOnOneDiskCountAsOneCopyAndAreNamed) {
  constexpr int64_t GB = 1'000'000'000;
  const struct {
    std::vector<Candidate> candidates;
    int min_copies;
    std::string want;
  } cases[] = {
      // Two folders of one disk and nothing else: one copy of the two asked for.
      {{{1, true, 9 * GB, true, "A", "disk:sdb"}, {2, true, 8 * GB, true, "B", "disk:sdb"}},
       2,
       "only 1 of the required 2 copies can be made; A and B are on the same disk: they count as one copy"},
      // Enough disks without the shared one: only the note.
      {{{1, true, 9 * GB, true, "A", "disk:sdb"},
        {2, true, 8 * GB, true, "B", "disk:sdb"},
        {3, true, 7 * GB, true, "C", "disk:sdc"}},
       2,
       "A and B are on the same disk: they count as one copy"},
      {{{1, true, 9 * GB, true, "A", "d"}, {2, true, 8 * GB, true, "B", "d"}, {3, true, 7 * GB, true, "C", "d"}},
       1,
       "A, B and C are on the same disk: they count as one copy"},
      // Disks not known, or not chosen (offline), count nothing together.
      {{{1, true, 9 * GB, true, "A", ""}, {2, true, 8 * GB, true, "B", ""}}, 2, ""},
      {{{1, true, 9 * GB, true, "A", "d"}, {2, false, 8 * GB, true, "B", "d"}}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = SelectAuto(c.candidates, GB, c.min_copies);
    EXPECT_EQ(r.Warning, c.want);
    EXPECT_FALSE(r.LocationIDs.empty()) << "every qualifying location stays chosen";
  }
}

TEST(SelectAuto, nothingQualifiesGivesAnAbsentList) {
  // Each candidate fails one condition: the first has room but is offline, the second is online
  // but has 10 of the 11 bytes needed.
  const std::vector<Candidate> offline{{1, false, 100, true}, {2, true, 10, true}};
  auto r = SelectAuto(offline, 11, 1);
  EXPECT_TRUE(r.LocationIDs.empty());
  EXPECT_EQ(r.Warning, "no location is online with enough free space");
  EXPECT_EQ(base::EncodeJSON(ToJson(r)).value(),
            R"({"locationIds":null,"warning":"no location is online with enough free space"})");
  // With min_copies 0 there is no shortage of copies to report, so this warning has to come from
  // the empty choice itself.
  EXPECT_EQ(SelectAuto({}, 0, 0).Warning, "no location is online with enough free space");
}

TEST(Json, keysInOrderWithEmptyFieldsLeftOut) {
  Location loc{.ID = 4,
               .Kind = "drive",
               .Label = "D<1>",
               .VolumeUUID = "U",
               .RootPath = "/v/D",
               .SolidState = true,
               .ChecksOff = false,
               .Library = std::string(kLib),
               .AcceptLegacy = true};
  EXPECT_EQ(
      base::EncodeJSON(ToJson(loc)).value(),
      R"({"id":4,"kind":"drive","label":"D\u003c1\u003e","volumeUuid":"U","rootPath":"/v/D","solidState":true,"checksOff":false})");
  EXPECT_EQ(base::EncodeJSON(ToJson(Marker{1, "L", ""})).value(), R"({"locationId":1,"label":"L"})");
  EXPECT_EQ(base::EncodeJSON(ToJson(Status{true, 10, 5, 20, ""})).value(),
            R"({"online":true,"free":10,"usable":5,"total":20})");
  EXPECT_EQ(base::EncodeJSON(ToJson(Status{false, 0, 0, 0, "not mounted"})).value(),
            R"({"online":false,"free":0,"usable":0,"total":0,"reason":"not mounted"})");
  EXPECT_EQ(base::EncodeJSON(ToJson(AutoResult{{2, 1}, ""})).value(), R"({"locationIds":[2,1]})");
}

}  // namespace
}  // namespace location
