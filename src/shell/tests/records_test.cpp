// The front end's types (frontend/src/lib/api/types.ts) are checked, by its own tests, against
// records.json beside them: the field lists of the records the program sends, as their tables in
// the records.h headers say. This keeps that file what the tables say; after changing a table,
// QUORVEL_WRITE_RECORDS=1 rewrites it, and the front end's tests then name the types to change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

#include "audit/records.h"
#include "backup/records.h"
#include "base/json.h"
#include "shell/records.h"

namespace shell {
namespace {

base::Json FieldLists() {
  return base::RecordSchemas<
      backup::Event, backup::EventListItem, backup::EventOverview, backup::LocationView, backup::LocationOption,
      backup::Connected, backup::Discrepancy, backup::ManifestCheck, backup::RepairOutcome, backup::SpacePlan,
      backup::RemoveResult, backup::CardReport, backup::CardFile, backup::CardFrame, backup::Progress,
      backup::CloseSummary, backup::Backup, backup::DeleteSummary, audit::Entry, audit::Head, AppInfo, ExternalDrive>();
}

TEST(Records, theFrontEndsFieldListsAreWhatTheRecordsTablesSay) {
  const base::Json want = FieldLists();
  const std::string text = want.dump(2) + "\n";  // as Prettier lays it out
  if (std::getenv("QUORVEL_WRITE_RECORDS") != nullptr) {
    std::ofstream(QUORVEL_FRONTEND_RECORDS, std::ios::binary | std::ios::trunc) << text;
  }
  std::ifstream in(QUORVEL_FRONTEND_RECORDS, std::ios::binary);
  ASSERT_TRUE(in) << QUORVEL_FRONTEND_RECORDS;
  std::stringstream file;
  file << in.rdbuf();
  auto got = base::ParseJSON(file.str());
  ASSERT_TRUE(got && got->is_object()) << QUORVEL_FRONTEND_RECORDS;
  const std::string rewrite = " differs from the records' tables: rerun with QUORVEL_WRITE_RECORDS=1 to rewrite it";
  std::set<std::string> names;
  for (const base::Json* side : std::initializer_list<const base::Json*>{&want, &*got}) {
    for (auto it = side->begin(); it != side->end(); ++it) names.insert(it.key());
  }
  for (const auto& name : names) {
    EXPECT_EQ(got->value(name, base::Json()).dump(), want.value(name, base::Json()).dump())
        << name << " in " << QUORVEL_FRONTEND_RECORDS << rewrite;
  }
  if (!::testing::Test::HasFailure()) {
    EXPECT_EQ(file.str(), text) << QUORVEL_FRONTEND_RECORDS << rewrite;
  }
}

// The shell's own records, byte for byte: the volume's keys come first in a drive.
TEST(Records, theShellsRecordsAreWrittenWithTheKeysTheFrontEndReads) {
  const ExternalDrive drive{.Volume = {.Path = "/media/x",
                                       .Name = "X",
                                       .UUID = "U",
                                       .Capacity = 9,
                                       .Removable = true,
                                       .Internal = false,
                                       .SolidState = true},
                            .Free = 1,
                            .Total = 2,
                            .InUse = true};
  EXPECT_EQ(
      base::EncodeJSON(ToJson(std::vector<ExternalDrive>{drive})).value(),
      R"([{"path":"/media/x","name":"X","uuid":"U","capacity":9,"removable":true,"internal":false,"solidState":true,"free":1,"total":2,"inUse":true}])");
  EXPECT_EQ(base::EncodeJSON(ToJson(std::vector<ExternalDrive>{})).value(), "[]");
  EXPECT_EQ(base::EncodeJSON(ToJson(AppInfo{.Version = "1", .LogPath = "l", .DataDir = "d", .Build = 8})).value(),
            R"({"version":"1","logPath":"l","dataDir":"d","build":8,"updates":false})");
}

}  // namespace
}  // namespace shell
