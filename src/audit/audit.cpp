/*
 * Links each logged change to the one before it and keeps the newest link a second time in a small
 * file beside the library. Append works inside the caller's transaction: it reads the last row,
 * builds and hashes the next Entry, inserts it, and leaves WriteHead to run after the commit.
 * Verify goes the other way, reading the head file first, then recomputing every hash in seq order
 * and looking up each head in the rows. Both rely on hashOf, so changing what it feeds to SHA-256
 * makes entries already stored fail verification.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/oserror.h"

namespace audit {
namespace {

// FromRow reads these by position and Verify takes the hash as column 7, so a change of order here
// has to be made in both.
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
  // The zero byte after each part keeps the field borders in the hash: actor "ab" with action "c"
  // gives different input from actor "a" with action "bc". The length 1 below is needed because a
  // string_view made from "\0" alone would be empty.
  for (const std::string* part : {&e.PrevHash, &seq, &e.TS, &e.Actor, &e.Action, &e.Entity, &e.Payload}) {
    h.Update(*part);
    h.Update(std::string_view("\0", 1));
  }
  return h.FinishHex();
}

base::Status Append(const base::Context& ctx, store::Tx& tx, const std::string& actor, const std::string& action,
                    const std::string& entity, const base::Json& payload) {
  if (auto st = ctx.Err(); !st) return st;
  // Encoded before any statement runs, so a payload that has no JSON text leaves the transaction
  // as it was.
  auto text = base::EncodeJSON(payload);
  if (!text) return std::unexpected(base::Error::Wrap("audit payload", text.error()));

  auto last = tx.Query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!last) return std::unexpected(last.error());
  Entry e;
  // An empty log starts at seq 1 with an empty PrevHash, the same two values Verify starts from;
  // after an entry of seq 7 the next one gets 8 and that entry's hash.
  e.Seq = last->empty() ? 1 : (*last)[0].Int(0) + 1;
  e.PrevHash = last->empty() ? "" : (*last)[0].Text(1);
  e.TS = store::Now();
  e.Actor = actor;
  e.Action = action;
  e.Entity = entity;
  e.Payload = std::move(*text);
  // Comes last because the hash covers all the fields set above.
  e.Hash = hashOf(e);
  auto r = tx.Exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.Seq, e.TS, e.Actor, e.Action, e.Entity, e.Payload, e.PrevHash, e.Hash});
  if (!r) return std::unexpected(r.error());
  if (const std::string library = tx.Path(); !library.empty()) {
    // The head must never run ahead of the library: were the commit lost to a power cut after the
    // head was written, the chain would look truncated.
    tx.SyncOnCommit();
    // Path and head are captured by value, since the callback runs after Append has returned and
    // its locals are gone. After a rollback it does not run, so the file keeps naming an entry
    // that exists.
    tx.AfterCommit([path = HeadPath(library), head = Head{e.Seq, e.Hash}] {
      // The change is committed whatever happens here; an older head only checks less.
      (void)WriteHead(path, head);
    });
  }
  return {};
}

base::Json ToJson(const Head& h) {
  base::Json j = base::Json::object();
  j["seq"] = h.Seq;
  j["hash"] = h.Hash;
  return j;
}

base::Result<Head> HeadFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("not a head object");
  auto seq = j.find("seq");
  auto hash = j.find("hash");
  if (seq == j.end() || !seq->is_number_integer() || hash == j.end() || !hash->is_string()) {
    return base::Fail("not a head object");
  }
  // An unsigned number too large for int64_t turns negative here and is refused by the range check
  // that follows.
  Head h{seq->get<int64_t>(), hash->get<std::string>()};
  if (h.Seq < 1 || h.Hash.empty()) return base::Fail("not a head object");
  return h;
}

base::Result<std::optional<Head>> LastHead(const base::Context& ctx, store::DB& db) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto rows = db.Query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Head>();
  return std::optional<Head>(Head{(*rows)[0].Int(0), (*rows)[0].Text(1)});
}

std::string HeadPath(std::string_view library_path) { return std::string(library_path) + "-audit-head"; }

base::Result<std::optional<Head>> ReadHead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as having no head; any other failure to open is an error, so that
    // Verify does not quietly skip the comparison.
    if (errno == ENOENT) return std::optional<Head>();
    return std::unexpected(base::Error::Wrap("audit head", base::OsError("open", path, errno)));
  }
  std::string text;
  char buf[512];
  int err = 0;
  // A head is a few dozen bytes; anything much larger is not one, and is not read to its end.
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The error number was saved in the loop because close may change errno.
  if (err != 0) return std::unexpected(base::Error::Wrap("audit head", base::OsError("read", path, err)));
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(base::Error::Wrap("audit head " + path, parsed.error()));
  auto head = HeadFromJson(*parsed);
  if (!head) return std::unexpected(base::Error::Wrap("audit head " + path, head.error()));
  return std::optional<Head>(*head);
}

base::Status WriteHead(const std::string& path, const Head& h) {
  auto text = base::EncodeJSON(ToJson(h));
  if (!text) return std::unexpected(text.error());
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::OsError("open", tmp, errno));
  std::string_view left = *text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::OsError("write", tmp, err));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename, so that the final name does not come to stand for contents that
  // never reached the disk. Each failure from here on removes the temporary file and leaves the
  // old head untouched.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::OsError("sync", tmp, err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::OsError("rename", tmp, err));
  }
  return {};
}

base::Status Verify(const base::Context& ctx, store::DB& db, std::span<const Head> heads) {
  if (auto st = ctx.Err(); !st) return st;
  // Read before the chain: a head written by a commit that lands meanwhile then names an entry the
  // chain read afterwards holds.
  std::vector<Head> all(heads.begin(), heads.end());
  if (const std::string library = db.Path(); !library.empty()) {
    // A missing head file adds nothing to compare, while an unreadable or malformed one fails the
    // check before the chain is read.
    auto own = ReadHead(HeadPath(library));
    if (!own) return std::unexpected(own.error());
    if (*own) all.push_back(**own);
  }
  auto rows = db.Query(fmt::format("SELECT {} FROM audit_log ORDER BY seq", kColumns));
  if (!rows) return std::unexpected(rows.error());
  int64_t expected = 1;
  std::string prev;
  for (const auto& row : *rows) {
    const Entry e = FromRow(row);
    // Numbers are checked before hashes, so a gap is reported as such: with entry 5 removed, the
    // row after 4 has seq 6 where 5 is expected.
    if (e.Seq != expected) {
      return base::Fail(fmt::format("audit chain broken: expected seq {}, found {}", expected, e.Seq));
    }
    if (e.PrevHash != prev || hashOf(e) != e.Hash) {
      return base::Fail(fmt::format("audit chain broken at seq {}", e.Seq));
    }
    expected++;
    prev = e.Hash;
  }
  // The chain is intact and numbered 1..last, so the entry of seq s is row s-1.
  const int64_t last = expected - 1;
  for (const Head& h : all) {
    // Skipped also because seq 0 would give row index -1 below.
    if (h.Seq < 1) continue;  // the head of an empty chain
    if (h.Seq > last) return base::Fail(fmt::format("audit chain broken: entries after seq {} are missing", last));
    if ((*rows)[static_cast<size_t>(h.Seq - 1)].Text(7) != h.Hash) {
      return base::Fail(fmt::format("audit chain broken: entry {} is not the one recorded as the chain's head", h.Seq));
    }
  }
  return {};
}

base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (limit <= 0) limit = 500;
  // The prefix is bound as a parameter and joined to the % by the database, so quotes in it cannot
  // change the statement.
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
