// The records' ToJson, each from its table in records.h.
#include "backup/records.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace backup {

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; k++) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; k++) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

base::Json ToJson(const Event& e) { return base::WriteRecord(e); }
base::Json ToJson(const LocationView& v) { return base::WriteRecord(v); }
base::Json ToJson(const std::vector<LocationView>& views) { return base::WriteList(views); }
base::Json ToJson(const Connected& c) { return base::WriteRecord(c); }
base::Json ToJson(const std::vector<Connected>& list) { return base::WriteList(list); }
base::Json ToJson(const Discrepancy& d) { return base::WriteRecord(d); }
base::Json ToJson(const RepairOutcome& r) { return base::WriteRecord(r); }
base::Json ToJson(const ManifestCheck& c) { return base::WriteRecord(c); }
base::Json ToJson(const SpacePlan& p) { return base::WriteRecord(p); }
base::Json ToJson(const RemoveResult& r) { return base::WriteRecord(r); }
base::Json ToJson(const LocationOption& o) { return base::WriteRecord(o); }
base::Json ToJson(const CardFrame& f) { return base::WriteRecord(f); }
base::Json ToJson(const CardFile& f) { return base::WriteRecord(f); }
base::Json ToJson(const CardReport& r) { return base::WriteRecord(r); }
base::Json ToJson(const LiveLocation& l) { return base::WriteRecord(l); }
base::Json ToJson(const CascadeTarget& t) { return base::WriteRecord(t); }
base::Json ToJson(const CascadeProgress& c) { return base::WriteRecord(c); }
base::Json ToJson(const Progress& p) { return base::WriteRecord(p); }
base::Json ToJson(const CardSummary& c) { return base::WriteRecord(c); }
base::Json ToJson(const CloseCard& c) { return base::WriteRecord(c); }
base::Json ToJson(const CloseSummary& s) { return base::WriteRecord(s); }
base::Json ToJson(const EventOverview& o) { return base::WriteRecord(o); }
base::Json ToJson(const EventListItem& i) { return base::WriteRecord(i); }
base::Json ToJson(const BackupSpeed& s) { return base::WriteRecord(s); }
base::Json ToJson(const Backup& b) { return base::WriteRecord(b); }
base::Json ToJson(const DeleteSummary& s) { return base::WriteRecord(s); }

}  // namespace backup
