#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audit/audit.h"
#include "backup/tests/fixture.h"
#include "backup/events/events.h"
#include "testing/testing.h"

namespace backup {
namespace {

using testing::ServiceTest;

class ReportExport : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    a = AddLocationRow("Zeta", "/z");
    b = AddLocationRow("Alpha", "/a");
    ev = svc->Events().CreateEvent(ctx, "ana", "Smith Wedding", "2024-06-01", 2, {a, b}).value();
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
  auto csv = svc->Events().ExportReport(ctx, ev.ID, "csv");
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
  for (const char* format : {"json", "xml"}) {
    auto json = svc->Events().ExportReport(ctx, ev.ID, format);
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->starts_with("{\n  \"event\": {\n    \"id\": ")) << *json;
    EXPECT_EQ(json->find("lastCheck"), std::string::npos);
    EXPECT_NE(json->find("\"copies\": {\n        \"Alpha\": \"failed\",\n        \"Zeta\": \"verified\"\n      }"),
              std::string::npos)
        << *json;
    EXPECT_NE(json->find("\"card\": \"Card2\",\n      \"path\""), std::string::npos);  // no owner key
    EXPECT_NE(json->find("\"copies\": {}"), std::string::npos);
    const audit::Head head = audit::LastHead(ctx, *db).value().value();
    EXPECT_TRUE(json->ends_with(
        fmt::format("\n  \"auditHead\": {{\n    \"seq\": {},\n    \"hash\": \"{}\"\n  }}\n}}", head.Seq, head.Hash)))
        << *json;
  }
  EXPECT_TRUE(base::Is(svc->Events().ExportReport(ctx, 4242, "csv").error(), ErrNotFound));
}

// The closed event as the client receives it: read back with the tools a reader has.
class PdfReport : public ReportExport {
 protected:
  void SetUp() override {
    ReportExport::SetUp();
    std::string files;
    for (int i = 0; i < 29; i++) {
      files += fmt::format("{}({}, {}, 1, 'Card, One', 'DCIM/IMG_{:04}.JPG', 'DCIM/IMG_{:04}.JPG', 1000, 1, 'x{}')",
                           i ? "," : "", 10 + i, ev.ID, i, i, i);
    }
    std::string copies;
    for (int i = 0; i < 29; i++) copies += fmt::format("{}({}, {}, 'p', 'verified', 't')", i ? "," : "", 10 + i, a);
    ASSERT_TRUE(db->ExecScript(fmt::format(
        "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash) VALUES {1};"
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES {2};"
        "UPDATE cards SET camera_make = 'Canon', camera_model = 'Canon EOS R5', camera_serial = '012345670123' WHERE "
        "id = 1;"
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, finished_at, status) VALUES"
        " (1, {0}, 1, 'Card, One', '2024-06-01T10:00:00Z', '2024-06-01T10:05:00Z', 'done');"
        "INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (1, 1, {3}, 'auto');"
        "INSERT INTO ingest_stats VALUES (1, 30, 100000000, 1000000000, 0, 300000000000);"
        "INSERT INTO backup_stats VALUES (1, 30, 200000000, 1000000000, 0, 0, 0);"
        "INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, {3}, 0, '2024-06-02T09:00:00Z');"
        "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, detail, acknowledged_by,"
        " acknowledged_at, note) VALUES"
        " (1, {3}, 1, {0}, '/z/e/DCIM/A.JPG', 'size_mismatch', 'expected 10, found 9', 'ben', '2024-06-02T09:30:00Z',"
        "  'Re-copied from Alpha, see ticket 12'),"
        " (1, {3}, 3, {0}, '/z/e/DCIM/C.JPG', 'missing', '', NULL, NULL, NULL);"
        "UPDATE events SET status = 'closed', closed_at = '2024-06-03T12:00:00Z',"
        " close_override_reason = 'Zeta was full; Card2 goes on the studio drive' WHERE id = {0};",
        ev.ID, files, copies, a)));
    base::Json payload = base::Json::object();
    payload["allGood"] = false;
    payload["problems"] = std::vector<std::string>{"Card2: 2 files have fewer than 2 verified copies"};
    payload["summaryHash"] = kSummary;
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(audit::Append(ctx, *tx, "ana", "event.closed", fmt::format("event:{}", ev.ID), payload));
    ASSERT_TRUE(tx->Commit());
  }
  std::string Pdf() {
    auto pdf = svc->Events().ExportReport(ctx, ev.ID, "pdf");
    EXPECT_TRUE(pdf) << pdf.error().message();
    const std::string path = dir / "report.pdf";
    std::ofstream(path, std::ios::binary) << pdf.value_or("");
    // For a person to look at: the report of this fixture, kept where the variable says.
    if (const char* keep = std::getenv("QUORVEL_REPORT_SAMPLE"); keep && *keep)
      std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  static std::string Run(const std::string& command) {
    std::string out;
    EXPECT_TRUE(quorvel::testing::Run(command, &out)) << command << ": " << out;
    return out;
  }
  static constexpr const char* kSummary = "5f2a0c1d9e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a21";
  quorvel::testing::TempDir dir;
};

TEST_F(PdfReport, holdsEveryFigureOfTheEventItsCardsProblemsAndNotes) {
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  const std::string path = Pdf();
  unsetenv("LC_ALL");
  const audit::Head head = audit::LastHead(ctx, *db).value().value();
  // In the order the page was drawn, with every run of white space one space: a cell's text whose
  // lines wrapped reads as one.
  std::string text;
  for (char c : Run(fmt::format("{} -raw {} -", QUORVEL_PDFTOTEXT, path))) {
    const bool space = c == ' ' || c == '\n' || c == '\f';
    if (!space || (!text.empty() && text.back() != ' ')) text += space ? ' ' : c;
  }
  for (const std::string& want : std::vector<std::string>{
           // the event, who closed it and why
           "Smith Wedding", "Date", "2024-06-01", "Status", "closed", "by ana", "Minimum copies",
           "Zeta was full; Card2 goes on the studio drive",
           // the totals
           "Cards", "Files", "32", "29.1 KB (29,060 bytes)", "Verified on Alpha", "0 of 32 files", "Verified on Zeta",
           "30 of 32 files", "Problems",
           // the hashes that tie it to the library
           std::string(kSummary), head.Hash, fmt::format("{}", head.Seq),
           // the cards' table
           "Card, One", "Anna", "Canon EOS R5", "serial 012345670123", "29.0 KB", "2024-06-01 10:00:00 UTC",
           "to 2024-06-01 10:05:00 UTC", "card 100 MB/s", "Zeta 200 MB/s", "Zeta 30/30", "Alpha 0/30", "Card2",
           "Alpha 0/2",
           // the problems: the final check's, the failed copy, the open difference
           "Card2: 2 files have fewer than 2 verified copies", "1 copy failed", "Zeta: missing /z/e/DCIM/C.JPG",
           // the acknowledged difference and its note
           "/z/e/DCIM/A.JPG", "size_mismatch", "expected 10, found 9", "by ben", "Re-copied from Alpha, see ticket 12",
           // the contact sheets: 24 of the 30 pictures of the first card, and its count
           "IMG_0000.JPG", "IMG_0022.JPG", "and 6 more", "B.JPG"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("IMG_0023.JPG"), std::string::npos) << "the 25th picture is only counted";
  EXPECT_NE(Run(fmt::format("pdfinfo {}", path)).find("(A4)"), std::string::npos);
  // A page a person can look at.
  Run(fmt::format("{} -png -r 60 -f 1 -l 1 -singlefile {} {}", QUORVEL_PDFTOPPM, path, dir / "page1"));
  EXPECT_TRUE(std::filesystem::file_size(dir / "page1.png") > 10000);
}

TEST_F(PdfReport, letterPaperWhereTheLocaleUsesIt) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  const std::string path = Pdf();
  unsetenv("LC_ALL");
  EXPECT_NE(Run(fmt::format("pdfinfo {}", path)).find("612 x 792 pts (letter)"), std::string::npos);
}

TEST(CsvQuoting, quotesWhatReadersWouldMisread) {
  // Exercised through a report of one file per tricky label.
  auto db = store::Open(":memory:").value();
  auto svc = Service::New(db);
  auto ctx = base::Context::Background();
  auto loc = db->Exec("INSERT INTO locations (kind, label, root_path, created_at) VALUES ('drive', 'L', '/l', 't')")
                 ->last_insert_id;
  auto ev = svc->Events().CreateEvent(ctx, "ana", "E", "2024-06-01", 1, {loc}).value();
  ASSERT_TRUE(db->Exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't')"));
  const std::vector<std::pair<std::string, std::string>> cases{
      {" lead", "\" lead\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},   {"\\.", "\"\\.\""},
      {"plain", "plain"},     {"x\\.", "x\\."}};
  int id = 1;
  for (const auto& [label, want] : cases) {
    ASSERT_TRUE(
        db->Exec("INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, ?, "
                 "1, ?, 'p', 'p', 1, ?)",
                 {id, ev.ID, label, id}));
    id++;
  }
  auto csv = svc->Events().ExportReport(ctx, ev.ID, "csv").value();
  for (const auto& [label, want] : cases) EXPECT_NE(csv.find("\n" + want + ",,p,1,"), std::string::npos) << label;
}

}  // namespace
}  // namespace backup
