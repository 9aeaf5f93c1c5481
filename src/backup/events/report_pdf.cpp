// The event's report as a PDF for the client: the event and who closed it, the totals, the hashes
// that tie the report to the library, a table of the cards, the problems and the acknowledged
// differences with their notes, and a contact sheet of each card's pictures. Everything comes from
// the library; no drive or card is read.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "audit/audit.h"
#include "backup/events/events.h"
#include "backup/events/internal.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/pictures/pictures.h"
#include "media/media.h"
#include "report/report.h"

namespace backup {
namespace {

std::string BaseName(const std::string& rel_path) {
  const size_t slash = rel_path.rfind('/');
  return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

// "12,345,678".
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

// Sizes in powers of 1000, as drives are sold and as the screens show them: 512 B, 1.5 MB, 250 GB.
std::string reportBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  if (bytes <= 0) return "0 B";
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  while (v >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    unit++;
  }
  if (unit == 0 || v >= 100) return fmt::format("{:.0f} {}", v, kUnits[unit]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// A library timestamp as a reader takes it in: "2024-06-01 14:03:12 UTC". A text that is not one
// stays as it is.
std::string reportTime(const std::string& ts) {
  if (ts.size() < 19 || ts[10] != 'T' || !ts.ends_with("Z")) return ts;
  return ts.substr(0, 10) + " " + ts.substr(11, 8) + " UTC";
}

namespace {

// The figure and its unit never part at a line's end (a no-break space between them).
std::string Rate(double mbps) {
  return mbps >= 100 ? fmt::format("{:.0f}\u00a0MB/s", mbps) : fmt::format("{:.1f}\u00a0MB/s", mbps);
}

// One card of the event, as its row in the report's table and its contact sheet.
struct PdfCard {
  int64_t ID = 0;
  std::string Label;
  std::string Owner;
  std::string Camera;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Started;
  std::string Finished;
  std::map<std::string, int64_t> Verified;  // location label -> files verified there
  std::string Speeds;
  std::vector<report::Tile> Tiles;
  int64_t SheetFiles = 0;  // its pictures and clips, shown or not
};

// The event's cards in label order, and where each card id stands among them.
struct PdfCards {
  std::vector<PdfCard> List;
  std::map<int64_t, size_t> At;

  // The card of that id; nullptr for one that has no files in the event.
  PdfCard* Find(int64_t card_id) {
    auto it = At.find(card_id);
    return it == At.end() ? nullptr : &List[it->second];
  }
};

// What the close recorded: who closed the event, when, and the final check's hash and problems.
struct CloseRecord {
  std::string Actor;
  std::string At;
  std::string SummaryHash;
  std::vector<std::string> Problems;
  bool Found = false;
};

// The open differences and the acknowledged ones, each oldest first.
struct Differences {
  std::vector<Discrepancy> Open;
  std::vector<Discrepancy> Acked;
};

// The totals over the report's files, and every problem the report lists.
struct PdfTotals {
  int64_t Bytes = 0;
  std::map<std::string, int64_t> VerifiedAt;  // location label -> files verified there
  std::vector<std::string> Problems;
};

int64_t CountAt(const std::map<std::string, int64_t>& counts, const std::string& label) {
  auto it = counts.find(label);
  return it == counts.end() ? 0 : it->second;
}

// The newest close of the event in the audit log; Found is false when it was never closed.
base::Result<CloseRecord> readCloseRecord(store::DB& db, int64_t event_id) {
  CloseRecord closed;
  auto row = db.Query(
      "SELECT actor, ts, payload FROM audit_log WHERE entity = ? AND action = 'event.closed' ORDER BY seq DESC LIMIT "
      "1",
      {entity("event", event_id)});
  if (!row) return std::unexpected(row.error());
  if (row->empty()) return closed;
  const auto& r = row->front();
  closed.Found = true;
  closed.Actor = r.Text(0);
  closed.At = r.Text(1);
  if (auto p = base::ParseJSON(r.Text(2)); p && p->is_object()) {
    if (p->contains("summaryHash") && (*p)["summaryHash"].is_string()) closed.SummaryHash = (*p)["summaryHash"];
    if (p->contains("problems") && (*p)["problems"].is_array()) {
      for (const auto& x : (*p)["problems"]) {
        if (x.is_string()) closed.Problems.push_back(x);
      }
    }
  }
  return closed;
}

// The cards that have files in the event, with their counts, owners and cameras.
base::Result<PdfCards> readCards(store::DB& db, int64_t event_id) {
  auto rows = db.Query(
      "SELECT f.card_id, min(f.card_label), coalesce(ec.owner, ''), count(*), coalesce(sum(f.size), 0),"
      " coalesce(c.camera_make, ''), coalesce(c.camera_model, ''), coalesce(c.camera_serial, '')"
      " FROM files f LEFT JOIN event_cards ec ON ec.event_id = f.event_id AND ec.card_id = f.card_id"
      " LEFT JOIN cards c ON c.id = f.card_id"
      " WHERE f.event_id = ? GROUP BY f.card_id ORDER BY 2, 1",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  PdfCards cards;
  for (const auto& r : *rows) {
    PdfCard c;
    c.ID = r.Int(0);
    c.Label = r.Text(1);
    c.Owner = r.Text(2);
    const media::Camera camera{r.Text(5), r.Text(6), r.Text(7)};
    c.Camera = media::CameraName(camera);
    if (!camera.Serial.empty()) c.Camera += (c.Camera.empty() ? "serial " : "\nserial ") + camera.Serial;
    c.Files = r.Int(3);
    c.Bytes = r.Int(4);
    cards.At[c.ID] = cards.List.size();
    cards.List.push_back(std::move(c));
  }
  return cards;
}

// Counts each card's verified copies per location.
base::Status countVerifiedCopies(store::DB& db, int64_t event_id, PdfCards& cards) {
  auto rows = db.Query(
      "SELECT f.card_id, l.label, count(*) FROM copies c JOIN files f ON f.id = c.file_id"
      " JOIN locations l ON l.id = c.location_id WHERE f.event_id = ? AND c.status = 'verified'"
      " GROUP BY f.card_id, l.label",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (PdfCard* c = cards.Find(r.Int(0))) c->Verified[r.Text(1)] += r.Int(2);
  }
  return {};
}

// When each card's first backup started and its last one finished.
base::Status readBackupTimes(store::DB& db, int64_t event_id, PdfCards& cards) {
  auto rows = db.Query(
      "SELECT card_id, min(started_at), coalesce(max(finished_at), '') FROM ingests WHERE event_id = ? GROUP BY "
      "card_id",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (PdfCard* c = cards.Find(r.Int(0))) {
      c->Started = r.Text(1);
      c->Finished = r.Text(2);
    }
  }
  return {};
}

// The speeds of each card's newest insertion that measured them: the card's read, then each
// location's write in label order.
void describeSpeeds(const std::vector<Backup>& backups, PdfCards& cards) {
  std::map<int64_t, int64_t> newest;  // card id -> ingest id
  for (const auto& b : backups) {
    if (b.Speed && b.IngestID > newest[b.CardID]) newest[b.CardID] = b.IngestID;
  }
  std::map<int64_t, std::vector<const Backup*>> of_card;
  for (const auto& b : backups) {
    if (b.Speed && newest[b.CardID] == b.IngestID) of_card[b.CardID].push_back(&b);
  }
  for (auto& [card_id, list] : of_card) {
    PdfCard* c = cards.Find(card_id);
    if (c == nullptr || list.empty()) continue;
    std::sort(list.begin(), list.end(),
              [](const Backup* a, const Backup* b) { return a->LocationLabel < b->LocationLabel; });
    std::string text = "card " + Rate(list.front()->Speed->CardMBps);
    for (const Backup* b : list) text += "\n" + b->LocationLabel + " " + Rate(b->Speed->WriteMBps);
    c->Speeds = text;
  }
}

// Lays out each card's pictures and clips on its contact sheet: the first kSheetTiles as tiles (with
// the picture's thumbnail where the pictures part has one), the rest only counted.
base::Status layOutContactSheets(const base::Context& ctx, store::DB& db, Pictures* pictures, int64_t event_id,
                                 PdfCards& cards) {
  auto rows = db.Query(
      "SELECT f.id, f.card_id, f.rel_path FROM files f WHERE f.event_id = ? ORDER BY f.card_label, f.rel_path, f.id",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    PdfCard* c = cards.Find(r.Int(1));
    if (c == nullptr || !(media::IsPhoto(r.Text(2)) || media::IsVideo(r.Text(2)))) continue;
    c->SheetFiles++;
    if (c->Tiles.size() >= kSheetTiles) continue;
    std::string jpeg;
    if (pictures && media::IsPhoto(r.Text(2))) {
      // A picture that has none yet (or whose thumbnail cannot be read) is a plain tile.
      if (auto t = pictures->Thumbnail(ctx, r.Int(0)); t && *t) jpeg = std::move(**t);
    }
    c->Tiles.push_back(report::Tile{BaseName(r.Text(2)), std::move(jpeg)});
  }
  return {};
}

Differences splitDifferences(std::vector<Discrepancy> diffs) {
  Differences out;
  for (auto& d : diffs) (d.AcknowledgedAt.empty() ? out.Open : out.Acked).push_back(std::move(d));
  // Oldest first, as they were found.
  std::reverse(out.Open.begin(), out.Open.end());
  std::reverse(out.Acked.begin(), out.Acked.end());
  return out;
}

// The problems are the final check's, then the failed copies, then each open difference.
PdfTotals totalsOf(const Report& rep, const std::vector<std::string>& check_problems,
                   const std::vector<Discrepancy>& open_diffs) {
  PdfTotals t;
  int64_t failed = 0;
  for (const auto& f : rep.Files) {
    t.Bytes += f.Size;
    for (const auto& [label, status] : f.Copies) {
      if (status == "verified") t.VerifiedAt[label]++;
      if (status == "failed") failed++;
    }
  }
  t.Problems = check_problems;
  if (failed > 0) t.Problems.push_back(fmt::format("{} cop{} failed", failed, failed == 1 ? "y" : "ies"));
  for (const auto& d : open_diffs) {
    t.Problems.push_back(
        fmt::format("{}: {} {}{}", d.LocationLabel, d.Kind, d.Path, d.Detail.empty() ? "" : " (" + d.Detail + ")"));
  }
  return t;
}

// The title, the footer, and the event with who closed it and why.
report::Document startDocument(const Event& ev, const CloseRecord& closed) {
  report::Document doc;
  doc.title = fmt::format("{} \u2014 backup report", ev.Name);
  doc.footer = fmt::format("{} \u00b7 {}", ev.Name, ev.Date);
  doc.blocks.push_back(report::Heading{ev.Name, 0});
  doc.blocks.push_back(report::Paragraph{fmt::format("Backup report, exported {}", reportTime(base::Now())), true});

  report::Facts event;
  event.items.push_back({"Date", ev.Date});
  event.items.push_back({"Status", ev.Status});
  if (closed.Found) {
    event.items.push_back({"Closed", fmt::format("{} by {}", reportTime(closed.At), closed.Actor)});
  } else if (!ev.ClosedAt.empty()) {
    event.items.push_back({"Closed", reportTime(ev.ClosedAt)});
  }
  if (!ev.OverrideReason.empty()) event.items.push_back({"Closed despite problems", ev.OverrideReason});
  event.items.push_back({"Minimum copies", std::to_string(ev.MinCopies)});
  doc.blocks.push_back(event);
  return doc;
}

void addTotals(report::Document& doc, size_t card_count, const Report& rep, const PdfTotals& t,
               const std::vector<std::string>& columns) {
  doc.blocks.push_back(report::Heading{"Totals"});
  const int64_t files = static_cast<int64_t>(rep.Files.size());
  report::Facts totals;
  totals.items.push_back({"Cards", std::to_string(card_count)});
  totals.items.push_back({"Files", Grouped(files)});
  totals.items.push_back({"Size", fmt::format("{} ({} bytes)", reportBytes(t.Bytes), Grouped(t.Bytes))});
  for (const auto& label : columns) {
    totals.items.push_back({fmt::format("Verified on {}", label),
                            fmt::format("{} of {} files", Grouped(CountAt(t.VerifiedAt, label)), Grouped(files))});
  }
  totals.items.push_back({"Problems", std::to_string(t.Problems.size())});
  doc.blocks.push_back(totals);
}

// The hashes that tie the report to the library.
void addIntegrity(report::Document& doc, const Report& rep, const std::string& summary_hash, const audit::Head& head) {
  doc.blocks.push_back(report::Heading{"Integrity"});
  report::Facts integrity;
  if (rep.LastCheck) {
    integrity.items.push_back({"Final check", fmt::format("{}, {}", reportTime(rep.LastCheck->CheckedAt),
                                                          rep.LastCheck->AllGood ? "all good" : "found problems")});
  }
  integrity.items.push_back(
      {"Final check hash", summary_hash.empty() ? "no final check recorded" : summary_hash, !summary_hash.empty()});
  integrity.items.push_back({"Audit log entry", head.Seq > 0 ? std::to_string(head.Seq) : "none"});
  integrity.items.push_back({"Audit chain head", head.Hash.empty() ? "none" : head.Hash, !head.Hash.empty()});
  doc.blocks.push_back(integrity);
  doc.blocks.push_back(report::Paragraph{
      "The final check hash identifies what the check found; the audit chain head is the newest entry of the library's "
      "log when this report was made. Both can be checked against the library later.",
      true});
}

void addCardTable(report::Document& doc, const std::vector<PdfCard>& cards, const std::vector<std::string>& columns) {
  doc.blocks.push_back(report::Heading{"Cards"});
  if (cards.empty()) {
    doc.blocks.push_back(report::Paragraph{"No card was backed up in this event."});
    return;
  }
  report::Table t;
  t.columns = {{"Card", 1.5},       {"Owner", 1.1},     {"Camera", 1.5}, {"Files", 0.6, true},
               {"Size", 0.8, true}, {"Backed up", 1.4}, {"Speed", 1.6},  {"Verified copies", 1.4}};
  for (const auto& c : cards) {
    std::string copies;
    for (const auto& label : columns) {
      if (!copies.empty()) copies += "\n";
      copies += fmt::format("{} {}/{}", label, Grouped(CountAt(c.Verified, label)), Grouped(c.Files));
    }
    std::string when = reportTime(c.Started);
    if (!c.Finished.empty()) when += "\nto " + reportTime(c.Finished);
    t.rows.push_back({c.Label, c.Owner, c.Camera, Grouped(c.Files), reportBytes(c.Bytes), when, c.Speeds, copies});
  }
  doc.blocks.push_back(t);
}

void addProblems(report::Document& doc, const std::vector<std::string>& problems) {
  doc.blocks.push_back(report::Heading{"Problems"});
  if (problems.empty()) doc.blocks.push_back(report::Paragraph{"None."});
  for (const auto& p : problems) doc.blocks.push_back(report::Paragraph{"\u2022 " + p});
}

// The acknowledged differences with who acknowledged them and their notes.
void addAcknowledged(report::Document& doc, const std::vector<Discrepancy>& acked) {
  doc.blocks.push_back(report::Heading{"Acknowledged differences"});
  if (acked.empty()) {
    doc.blocks.push_back(report::Paragraph{"None."});
    return;
  }
  report::Table t;
  t.columns = {{"Location", 1}, {"Path", 2.6}, {"Difference", 1.2}, {"Acknowledged", 1.4}, {"Note", 2}};
  for (const auto& d : acked) {
    t.rows.push_back({d.LocationLabel, d.Path, d.Detail.empty() ? d.Kind : d.Kind + "\n" + d.Detail,
                      fmt::format("{}\nby {}", reportTime(d.AcknowledgedAt), d.AcknowledgedBy), d.Note});
  }
  doc.blocks.push_back(t);
}

// Each card's sheet under its label, owner and camera; the tiles move into the document.
void addContactSheets(report::Document& doc, std::vector<PdfCard>& cards) {
  if (!cards.empty()) doc.blocks.push_back(report::Heading{"Contact sheets"});
  for (auto& c : cards) {
    std::string heading = c.Label;
    if (!c.Owner.empty()) heading += " \u2014 " + c.Owner;
    if (const std::string camera = c.Camera.substr(0, c.Camera.find('\n')); !camera.empty())
      heading += " \u00b7 " + camera;
    doc.blocks.push_back(report::Heading{heading, 2});
    if (c.Tiles.empty()) {
      doc.blocks.push_back(report::Paragraph{"No pictures or clips on this card.", true});
      continue;
    }
    const int64_t more = c.SheetFiles - static_cast<int64_t>(c.Tiles.size());
    doc.blocks.push_back(report::Tiles{std::move(c.Tiles), more > 0 ? fmt::format("and {} more", Grouped(more)) : ""});
  }
}

}  // namespace

base::Result<std::string> Events::reportPdf(const base::Context& ctx, const Report& rep,
                                            const std::vector<std::string>& columns, const audit::Head& head) {
  const Event& ev = rep.Event;
  const int64_t id = ev.ID;
  store::DB& db = lib_.db();

  auto closed = readCloseRecord(db, id);
  if (!closed) return std::unexpected(closed.error());
  // The cached final check is the newer word when there is one (a check run after a restart while
  // the event was closing); the close's own record otherwise.
  const std::string summary_hash = rep.LastCheck ? rep.LastCheck->SummaryHash : closed->SummaryHash;
  const std::vector<std::string> check_problems = rep.LastCheck ? rep.LastCheck->Problems : closed->Problems;

  auto cards = readCards(db, id);
  if (!cards) return std::unexpected(cards.error());
  if (auto st = countVerifiedCopies(db, id, *cards); !st) return std::unexpected(st.error());
  if (auto st = readBackupTimes(db, id, *cards); !st) return std::unexpected(st.error());
  auto backups = ListBackups(ctx, id);
  if (!backups) return std::unexpected(backups.error());
  describeSpeeds(*backups, *cards);
  if (auto st = layOutContactSheets(ctx, db, pictures_, id, *cards); !st) return std::unexpected(st.error());

  auto diffs = locations_.ListDiscrepancies(ctx, DiscrepancyFilter{0, id, false});
  if (!diffs) return std::unexpected(diffs.error());
  const Differences differences = splitDifferences(std::move(*diffs));
  const PdfTotals totals = totalsOf(rep, check_problems, differences.Open);

  report::Document doc = startDocument(ev, *closed);
  addTotals(doc, cards->List.size(), rep, totals, columns);
  addIntegrity(doc, rep, summary_hash, head);
  addCardTable(doc, cards->List, columns);
  addProblems(doc, totals.Problems);
  addAcknowledged(doc, differences.Acked);
  addContactSheets(doc, cards->List);
  return report::RenderPdf(doc, report::SystemPaper());
}

}  // namespace backup
