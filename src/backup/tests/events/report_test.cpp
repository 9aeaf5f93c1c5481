#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/tests/fixture.h"

namespace backup {
namespace {

using testing::ServiceTest;

class ReportExport : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    a = AddLocationRow("Zeta", "/z");
    b = AddLocationRow("Alpha", "/a");
    ev = svc->CreateEvent(ctx, "ana", "Smith Wedding", "2024-06-01", 2, {a, b}).value();
    ASSERT_TRUE(db->ExecScript(fmt::format(
        "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't'), (2, 'g', 't');"
        "INSERT INTO event_cards (event_id, card_id, owner) VALUES ({0}, 1, 'Anna');"
        "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash) VALUES"
        " (1, {0}, 1, 'Card, One', 'DCIM/A.JPG', 'DCIM/A.JPG', 10, 1, 'h1'),"
        " (2, {0}, 2, 'Card2', 'DCIM/B.JPG', 'DCIM/B.JPG', 20, 1, ''),"
        " (3, {0}, 2, 'Card2', 'DCIM/C.JPG', 'DCIM/C.JPG', 30, 1, 'h3');"
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES"
        " (1, {1}, 'p', 'verified', 't'), (1, {2}, 'p', 'failed', 't'), (2, {2}, 'p', 'pending', 't');",
        ev.ID, a, b)));
  }
  int64_t a = 0, b = 0;
  Event ev;
};

TEST_F(ReportExport, csvHasOneColumnPerLocationInOrderOfFirstOccurrenceThenTheAuditHead) {
  auto csv = svc->ExportReport(ctx, ev.ID, "csv");
  ASSERT_TRUE(csv) << csv.error().message();
  const audit::Head head = audit::LastHead(ctx, *db).value().value();
  // Rows by card label then path; a file's copies by location label, so Alpha is met first.
  EXPECT_EQ(*csv, fmt::format("card,owner,path,size,hash,Alpha,Zeta,auditSeq,auditHash\n"
                              "\"Card, One\",Anna,DCIM/A.JPG,10,h1,failed,verified,{0},{1}\n"
                              "Card2,,DCIM/B.JPG,20,,pending,,{0},{1}\n"
                              "Card2,,DCIM/C.JPG,30,h3,,,{0},{1}\n",
                              head.Seq, head.Hash));
}

TEST_F(ReportExport, jsonIsIndentedWithSortedCopiesAndNoLastCheck) {
  for (const char* format : {"json", "pdf"}) {
    auto json = svc->ExportReport(ctx, ev.ID, format);
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->starts_with("{\n  \"event\": {\n    \"id\": ")) << *json;
    EXPECT_EQ(json->find("lastCheck"), std::string::npos);
    EXPECT_NE(json->find("\"copies\": {\n        \"Alpha\": \"failed\",\n        \"Zeta\": \"verified\"\n      }"),
              std::string::npos)
        << *json;
    EXPECT_NE(json->find("\"card\": \"Card2\",\n      \"path\""), std::string::npos);  // no owner key
    EXPECT_NE(json->find("\"copies\": {}"), std::string::npos);
    const audit::Head head = audit::LastHead(ctx, *db).value().value();
    EXPECT_TRUE(json->ends_with(fmt::format("\n  \"auditHead\": {{\n    \"seq\": {},\n    \"hash\": \"{}\"\n  }}\n}}",
                                            head.Seq, head.Hash)))
        << *json;
  }
  EXPECT_TRUE(base::Is(svc->ExportReport(ctx, 4242, "csv").error(), ErrNotFound));
}

TEST(CsvQuoting, quotesWhatReadersWouldMisread) {
  // Exercised through a report of one file per tricky label.
  auto db = store::Open(":memory:").value();
  auto svc = Service::New(db);
  auto ctx = base::Context::Background();
  auto loc = db->Exec("INSERT INTO locations (kind, label, root_path, created_at) VALUES ('drive', 'L', '/l', 't')")->last_insert_id;
  auto ev = svc->CreateEvent(ctx, "ana", "E", "2024-06-01", 1, {loc}).value();
  ASSERT_TRUE(db->Exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't')"));
  const std::vector<std::pair<std::string, std::string>> cases{
      {" lead", "\" lead\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"a\nb", "\"a\nb\""}, {"\\.", "\"\\.\""},
      {"plain", "plain"}, {"x\\.", "x\\."}};
  int id = 1;
  for (const auto& [label, want] : cases) {
    ASSERT_TRUE(db->Exec("INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, ?, 1, ?, 'p', 'p', 1, ?)",
                         {id, ev.ID, label, id}));
    id++;
  }
  auto csv = svc->ExportReport(ctx, ev.ID, "csv").value();
  for (const auto& [label, want] : cases) EXPECT_NE(csv.find("\n" + want + ",,p,1,"), std::string::npos) << label;
}

}  // namespace
}  // namespace backup
