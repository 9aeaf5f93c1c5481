#include <fmt/format.h>

#include <algorithm>

#include "audit/audit.h"
#include "backup/events/events.h"
#include "backup/library/library.h"
#include "backup/records.h"
#include "base/text.h"

// One file in the event's report, for the archive rather than the front end; its copies keyed by
// location label in text order.
template <>
struct base::Record<backup::ReportFile> {
  using F = backup::ReportFile;
  static constexpr std::string_view kName = "ReportFile";
  static constexpr auto kFields = std::tuple{
      Plain("card", &F::Card), OmitEmpty("owner", &F::Owner), Plain("path", &F::Path),
      Plain("size", &F::Size), Plain("hash", &F::Hash),       Plain("copies", &F::Copies),
  };
};

namespace backup {
namespace {

// Quoted when it holds a comma, a quote, a CR or LF, starts with white space, or is exactly "\.".
std::string CsvField(const std::string& f) {
  bool quote = f == "\\.";
  if (!f.empty() && !quote) {
    quote = f.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) {
      // Only the first character matters here, so a space further in leaves the field bare; a
      // negative rune is never passed to IsSpace.
      auto [r, n] = base::DecodeRune(f, 0);
      quote = r >= 0 && base::IsSpace(r);
    }
  }
  if (!quote) return f;
  std::string out = "\"";
  // Quotes inside are doubled, so a"b is written as "a""b".
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    out += CsvField(fields[i]);
  }
  out += '\n';
  return out;
}

}  // namespace

base::Json ToJson(const ReportFile& f) { return base::WriteRecord(f); }

// Labels are collected in row order, by card, path and file id, so a location first met on a later
// file comes after the earlier ones even if its label sorts before them. A null `columns` skips
// the collecting.
base::Result<Report> Events::buildReport(const base::Context& ctx, int64_t event_id,
                                         std::vector<std::string>* columns) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  Report rep;
  rep.Event = *ev;
  {
    std::lock_guard lock(checksMu_);
    if (auto it = checks_.find(event_id); it != checks_.end() && it->second) rep.LastCheck = *it->second;
  }
  // The file id after the path keeps the rows of two files with one path (renamed on collision)
  // together, so each file is one entry of the report.
  auto rows = lib_.db().Query(
      "SELECT f.id, f.card_label, coalesce(ec.owner, ''), f.rel_path, f.size, f.hash, coalesce(l.label, ''),"
      " coalesce(c.status, ''), c.location_id IS NOT NULL"
      " FROM files f LEFT JOIN copies c ON c.file_id = f.id LEFT JOIN locations l ON l.id = c.location_id"
      " LEFT JOIN event_cards ec ON ec.event_id = f.event_id AND ec.card_id = f.card_id"
      " WHERE f.event_id = ? ORDER BY f.card_label, f.rel_path, f.id, l.label",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  // The join gives one row per copy, and the sort keeps a file's rows adjacent: ids 7, 7, 8 make
  // two entries, the first with up to two copies.
  int64_t last_id = -1;
  for (const auto& r : *rows) {
    if (r.Int(0) != last_id) {
      rep.Files.push_back(ReportFile{r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5), {}});
      last_id = r.Int(0);
    }
    // A file without copies still has one row, with a null location: it is listed, but adds no
    // status and no column.
    if (r.Int(8) == 0) continue;
    const std::string label = r.Text(6);
    rep.Files.back().Copies[label] = r.Text(7);
    if (columns && std::find(columns->begin(), columns->end(), label) == columns->end()) columns->push_back(label);
  }
  return rep;
}

base::Result<std::string> Events::ExportReport(const base::Context& ctx, int64_t event_id, const std::string& format) {
  std::vector<std::string> columns;
  auto rep = buildReport(ctx, event_id, &columns);
  if (!rep) return std::unexpected(rep.error());
  // The audit chain's head when the report was made: whoever holds the report can later show that
  // the library's chain still reaches this entry (seq 0 and no hash for an empty chain).
  auto last = audit::LastHead(ctx, lib_.db());
  if (!last) return std::unexpected(last.error());
  const audit::Head head = last->value_or(audit::Head{});
  if (format == "pdf") return reportPdf(ctx, *rep, columns, head);
  if (format == "csv") {
    // The head in two columns after the locations', the same on every row: the file stays one
    // header and one record per file, and no column that readers know moves.
    std::vector<std::string> header{"card", "owner", "path", "size", "hash"};
    header.insert(header.end(), columns.begin(), columns.end());
    header.insert(header.end(), {"auditSeq", "auditHash"});
    std::string out = CsvRecord(header);
    for (const auto& f : rep->Files) {
      std::vector<std::string> rec{f.Card, f.Owner, f.Path, std::to_string(f.Size), f.Hash};
      for (const auto& col : columns) {
        auto it = f.Copies.find(col);
        rec.push_back(it == f.Copies.end() ? "" : it->second);
      }
      rec.insert(rec.end(), {std::to_string(head.Seq), head.Hash});
      out += CsvRecord(rec);
    }
    return out;
  }
  base::Json j = base::Json::object();
  j["event"] = ToJson(rep->Event);
  if (rep->LastCheck) j["lastCheck"] = ToJson(*rep->LastCheck);
  base::Json files = base::Json::array();
  for (const auto& f : rep->Files) files.push_back(ToJson(f));
  j["files"] = files;
  j["auditHead"] = audit::ToJson(head);
  return base::EncodeJSONIndent(j, "", "  ");
}

}  // namespace backup
