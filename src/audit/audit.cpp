#include "audit/audit.h"

#include <fmt/format.h>

#include "base/hash.h"

namespace audit {
namespace {

constexpr std::string_view kColumns = "seq, ts, actor, action, entity, payload, prev_hash, hash";

Entry FromRow(const store::Row& r) {
  return Entry{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
}

}  // namespace

base::Json ToJson(const Entry& e) {
  base::Json j = base::Json::object();
  j["seq"] = e.Seq;
  j["ts"] = e.TS;
  j["actor"] = e.Actor;
  j["action"] = e.Action;
  j["entity"] = e.Entity;
  j["payload"] = e.Payload;
  j["prevHash"] = e.PrevHash;
  j["hash"] = e.Hash;
  return j;
}

std::string hashOf(const Entry& e) {
  base::Sha256 h;
  const std::string seq = std::to_string(e.Seq);
  for (const std::string* part : {&e.PrevHash, &seq, &e.TS, &e.Actor, &e.Action, &e.Entity, &e.Payload}) {
    h.Update(*part);
    h.Update(std::string_view("\0", 1));
  }
  return h.FinishHex();
}

base::Status Append(const base::Context& ctx, store::Tx& tx, const std::string& actor, const std::string& action,
                    const std::string& entity, const base::Json& payload) {
  if (auto st = ctx.Err(); !st) return st;
  auto text = base::EncodeJSON(payload);
  if (!text) return std::unexpected(base::Error::Wrap("audit payload", text.error()));

  auto last = tx.Query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!last) return std::unexpected(last.error());
  Entry e;
  e.Seq = last->empty() ? 1 : (*last)[0].Int(0) + 1;
  e.PrevHash = last->empty() ? "" : (*last)[0].Text(1);
  e.TS = store::Now();
  e.Actor = actor;
  e.Action = action;
  e.Entity = entity;
  e.Payload = std::move(*text);
  e.Hash = hashOf(e);
  auto r = tx.Exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.Seq, e.TS, e.Actor, e.Action, e.Entity, e.Payload, e.PrevHash, e.Hash});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status Verify(const base::Context& ctx, store::DB& db) {
  if (auto st = ctx.Err(); !st) return st;
  auto rows = db.Query(fmt::format("SELECT {} FROM audit_log ORDER BY seq", kColumns));
  if (!rows) return std::unexpected(rows.error());
  int64_t expected = 1;
  std::string prev;
  for (const auto& row : *rows) {
    const Entry e = FromRow(row);
    if (e.Seq != expected) {
      return base::Fail(fmt::format("audit chain broken: expected seq {}, found {}", expected, e.Seq));
    }
    if (e.PrevHash != prev || hashOf(e) != e.Hash) {
      return base::Fail(fmt::format("audit chain broken at seq {}", e.Seq));
    }
    expected++;
    prev = e.Hash;
  }
  return {};
}

base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (limit <= 0) limit = 500;
  auto rows = db.Query(fmt::format("SELECT {} FROM audit_log WHERE entity LIKE ? || '%' ORDER BY seq DESC LIMIT ?",
                                   kColumns),
                       {prefix, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace audit
