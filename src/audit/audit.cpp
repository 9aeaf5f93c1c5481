#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "audit/records.h"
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

// Serialises every change of the head file and the lost-heads file in the process: a head is
// written only after re-reading what the file holds under this lock, and a lost head is added only
// when the file does not hold it yet. It is the innermost lock: taken while the library's connection
// is held (by Append and its commit), never the other way round.
std::mutex& FilesMu() {
  static std::mutex mu;
  return mu;
}

// The whole of a small file; "" when there is none. Anything past max bytes is not read.
base::Result<std::string> ReadSmall(const std::string& path, size_t max, bool* exists) {
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(base::Error::Wrap("audit head", base::OsError("open", path, errno)));
  }
  *exists = true;
  std::string text;
  char buf[4096];
  int err = 0;
  while (text.size() < max) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(base::Error::Wrap("audit head", base::OsError("read", path, err)));
  return text;
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::OsError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a new name in the folder of path durable.
void SyncDirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes h over the head file. REQUIRES: FilesMu held. A writer of its own temporary file (mkstemp
// beside the head file), so that two commits finishing together never write into one file.
base::Status ReplaceHeadLocked(const std::string& path, const Head& h) {
  auto text = base::EncodeJSON(ToJson(h));
  if (!text) return std::unexpected(text.error());
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsError("create", tmp, errno));
  auto fail = [&](const char* op, int err) -> base::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::OsError(op, tmp, err));
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  if (auto st = WriteAll(fd, *text, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::OsError("rename", tmp, err));
  }
  return {};
}

// The rule of every head write: the head file moves only forward along the chain. It takes h when
// it holds no head or an older one (a lower seq), or when it holds exactly `acknowledged`, a head
// the chain no longer holds but records the loss of: only then may a head of a lower seq replace
// it. Whatever else it holds stays. The file is re-read under FilesMu, so no writer decides on what
// another is about to replace, and of two racing writers the older head never lands last. (A head
// the chain does not account for at all is never handed here: Append holds its write back.)
base::Status WriteHeadIf(const std::string& path, const Head& h, const std::optional<Head>& acknowledged) {
  std::lock_guard lock(FilesMu());
  // A file that holds no head has nothing to compare with and is replaced.
  auto current = ReadHead(path);
  if (current && *current && (*current)->Seq >= h.Seq && !(acknowledged && **current == *acknowledged)) return {};
  return ReplaceHeadLocked(path, h);
}

base::Result<LostHead> LostHeadFromJson(const base::Json& j) {
  auto head = HeadFromJson(j);
  if (!head) return std::unexpected(head.error());
  auto last = j.find("last");
  if (last == j.end() || !last->is_number_integer() || last->get<int64_t>() < 0) return base::Fail("not a lost head");
  return LostHead{*head, last->get<int64_t>()};
}

// Adds lost to the lost-heads file unless the file holds that head already. The file is only
// appended to, and synced, so what it keeps survives the program and a power cut.
base::Status KeepLost(const std::string& path, const LostHead& lost) {
  std::lock_guard lock(FilesMu());
  auto kept = ReadLostHeads(path);
  if (!kept) return std::unexpected(kept.error());
  for (const auto& k : *kept) {
    if (k.Lost == lost.Lost) return {};
  }
  base::Json j = ToJson(lost.Lost);
  j["last"] = lost.Last;
  auto text = base::EncodeJSON(j);
  if (!text) return std::unexpected(text.error());
  const bool fresh = ::access(path.c_str(), F_OK) != 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::Error::Wrap("audit head", base::OsError("open", path, errno)));
  auto st = WriteAll(fd, *text + "\n", path);
  if (st && ::fsync(fd) != 0) st = base::Fail(base::OsError("sync", path, errno));
  ::close(fd);
  if (!st) return std::unexpected(base::Error::Wrap("audit head", st.error()));
  if (fresh) SyncDirOf(path);
  return {};
}

// The heads that the acknowledgement payload text names as lost: lostSeq/lostHash, and each of
// lostHeads.
void AcknowledgedIn(const std::string& payload, std::vector<Head>& out) {
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return;
  auto seq = j->find("lostSeq");
  auto hash = j->find("lostHash");
  if (seq != j->end() && seq->is_number_integer() && hash != j->end() && hash->is_string()) {
    out.push_back(Head{seq->get<int64_t>(), hash->get<std::string>()});
  }
  if (auto all = j->find("lostHeads"); all != j->end() && all->is_array()) {
    for (const auto& h : *all) {
      if (auto head = HeadFromJson(h)) out.push_back(*head);
    }
  }
}

// What the chain q reads says of h.
enum class Standing { Held, Acknowledged, Lost };

base::Result<Standing> StandingOf(store::Querier& q, const Head& h) {
  auto held = q.Query("SELECT 1 FROM audit_log WHERE seq = ? AND hash = ?", {h.Seq, h.Hash});
  if (!held) return std::unexpected(held.error());
  if (!held->empty()) return Standing::Held;
  auto acks = q.Query("SELECT payload FROM audit_log WHERE action = ?", {std::string(kBreakAcknowledged)});
  if (!acks) return std::unexpected(acks.error());
  std::vector<Head> named;
  for (const auto& r : *acks) AcknowledgedIn(r.Text(0), named);
  return std::find(named.begin(), named.end(), h) != named.end() ? Standing::Acknowledged : Standing::Lost;
}

// What the head file holds, as the chain sees it.
struct OwnHead {
  std::optional<Head> Head_;
  Standing Standing_ = Standing::Held;
  std::vector<Head> Lost;  // of the heads given and the head file's, those kept as lost
};

// Keeps every head of `heads`, and the head file's, that the chain q reads does not account for
// in the lost-heads file of library, and says how the head file's head stands. Takes the
// connection (through q) only while FilesMu is not held.
base::Result<OwnHead> KeepLostOf(store::Querier& q, const std::string& library, std::span<const Head> heads) {
  // A head file that holds no head is no evidence of anything (Verify reports it as it is). A
  // library in memory has neither file, and its lost heads are only returned.
  OwnHead own;
  if (!library.empty()) {
    if (auto read = ReadHead(HeadPath(library))) own.Head_ = *read;
  }
  std::vector<Head>& lost = own.Lost;
  for (const Head& h : heads) {
    if (h.Seq < 1) continue;
    auto standing = StandingOf(q, h);
    if (!standing) return std::unexpected(standing.error());
    if (*standing == Standing::Lost) lost.push_back(h);
  }
  if (own.Head_) {
    auto standing = StandingOf(q, *own.Head_);
    if (!standing) return std::unexpected(standing.error());
    own.Standing_ = *standing;
    if (*standing == Standing::Lost) lost.push_back(*own.Head_);
  }
  if (lost.empty() || library.empty()) return own;
  auto last = q.Query("SELECT coalesce(max(seq), 0) FROM audit_log");
  if (!last) return std::unexpected(last.error());
  for (const Head& h : lost) {
    if (auto st = KeepLost(LostHeadsPath(library), LostHead{h, (*last)[0].Int(0)}); !st) {
      return std::unexpected(st.error());
    }
  }
  return own;
}

// The lost heads of the acknowledgements among rows (entries as kColumns reads them).
std::vector<Head> Acknowledged(const store::Rows& rows) {
  std::vector<Head> out;
  for (const auto& r : rows) {
    if (r.Text(3) == kBreakAcknowledged) AcknowledgedIn(r.Text(5), out);
  }
  return out;
}

}  // namespace

const base::Error ErrNoBreak = base::Error::Sentinel("there is no break of the audit chain to acknowledge");

base::Json ToJson(const Entry& e) { return base::WriteRecord(e); }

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
  // A head file whose head this chain does not account for is the evidence of a break: it is kept
  // in the lost-heads file, and this entry's head does not take its place, or the shorter chain
  // would overwrite what shows it is shorter. It moves on once the chain records the break's
  // acknowledgement. When the comparison cannot be made, the change still goes in and the head
  // file stays as it is.
  std::optional<Head> acknowledged;
  bool hold = false;
  const std::string library = tx.Path();
  if (!library.empty()) {
    auto own = KeepLostOf(tx, library, {});
    hold = !own || own->Standing_ == Standing::Lost;
    if (own && own->Standing_ == Standing::Acknowledged) acknowledged = own->Head_;
  }
  auto r = tx.Exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, "
      "?)",
      {e.Seq, e.TS, e.Actor, e.Action, e.Entity, e.Payload, e.PrevHash, e.Hash});
  if (!r) return std::unexpected(r.error());
  if (!library.empty() && !hold) {
    // The head must never run ahead of the library: were the commit lost to a power cut after the
    // head was written, the chain would look truncated.
    tx.SyncOnCommit();
    tx.AfterCommit([path = HeadPath(library), head = Head{e.Seq, e.Hash}, acknowledged] {
      // The change is committed whatever happens here; an older head only checks less.
      (void)WriteHeadIf(path, head, acknowledged);
    });
  }
  return {};
}

base::Json ToJson(const Head& h) { return base::WriteRecord(h); }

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
  bool exists = false;
  // A head is a few dozen bytes; anything much larger is not one, and is not read to its end.
  auto text = ReadSmall(path, 4096, &exists);
  if (!text) return std::unexpected(text.error());
  if (!exists) return std::optional<Head>();
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return std::unexpected(base::Error::Wrap("audit head " + path, parsed.error()));
  auto head = HeadFromJson(*parsed);
  if (!head) return std::unexpected(base::Error::Wrap("audit head " + path, head.error()));
  return std::optional<Head>(*head);
}

base::Status WriteHead(const std::string& path, const Head& h) { return WriteHeadIf(path, h, std::nullopt); }

std::string LostHeadsPath(std::string_view library_path) { return std::string(library_path) + "-audit-head-broken"; }

base::Result<std::vector<LostHead>> ReadLostHeads(const std::string& path) {
  bool exists = false;
  auto text = ReadSmall(path, 1 << 20, &exists);
  if (!text) return std::unexpected(text.error());
  std::vector<LostHead> out;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    auto parsed = base::ParseJSON(line);
    if (!parsed) return std::unexpected(base::Error::Wrap("audit head " + path, parsed.error()));
    auto lost = LostHeadFromJson(*parsed);
    if (!lost) return std::unexpected(base::Error::Wrap("audit head " + path, lost.error()));
    out.push_back(*lost);
  }
  return out;
}

base::Result<std::vector<Head>> KeepLostHeads(const base::Context& ctx, store::DB& db, std::span<const Head> heads) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto kept = KeepLostOf(db, db.Path(), heads);
  if (!kept) return std::unexpected(kept.error());
  return std::move(kept->Lost);
}

base::Result<Head> AcknowledgeBreak(const base::Context& ctx, store::Tx& tx, const std::string& actor,
                                    const std::string& note) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (note.find_first_not_of(" \t\r\n") == std::string::npos) {
    return base::Fail("a note is needed to acknowledge the break of the audit chain");
  }
  const std::string library = tx.Path();
  if (library.empty()) return std::unexpected(ErrNoBreak);
  // A break the head file shows and no one has kept yet is kept first, so that it can be named.
  auto own = KeepLostOf(tx, library, {});
  if (!own) return std::unexpected(own.error());
  auto kept = ReadLostHeads(LostHeadsPath(library));
  if (!kept) return std::unexpected(kept.error());
  // Inside tx no other acknowledgement can land between this look and the entry: a second one
  // finds the first's entry and is refused.
  std::vector<Head> open;
  for (const LostHead& l : *kept) {
    auto standing = StandingOf(tx, l.Lost);
    if (!standing) return std::unexpected(standing.error());
    if (*standing == Standing::Lost) open.push_back(l.Lost);
  }
  if (open.empty()) return std::unexpected(ErrNoBreak);
  // One entry for everything lost so far (a truncation shows in the head file and in the markers
  // of several drives at once); the first is the break as Verify reports it.
  base::Json payload = base::Json::object();
  base::Json all = base::Json::array();
  for (const Head& h : open) all.push_back(ToJson(h));
  payload["lostHash"] = open.front().Hash;
  payload["lostHeads"] = all;
  payload["lostSeq"] = open.front().Seq;
  payload["note"] = note;
  if (auto st = Append(ctx, tx, actor, std::string(kBreakAcknowledged), "audit", payload); !st) {
    return std::unexpected(st.error());
  }
  // Append held the head file back (its head was lost until this entry); now that the chain
  // records the loss, this entry's head replaces it.
  auto last = tx.Query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!last) return std::unexpected(last.error());
  if (own->Head_ && std::find(open.begin(), open.end(), *own->Head_) != open.end() && !last->empty()) {
    tx.AfterCommit([path = HeadPath(library), head = Head{(*last)[0].Int(0), (*last)[0].Text(1)}, was = *own->Head_] {
      (void)WriteHeadIf(path, head, was);
    });
  }
  return open.front();
}

base::Status Verify(const base::Context& ctx, store::DB& db, std::span<const Head> heads) {
  if (auto st = ctx.Err(); !st) return st;
  // Read before the chain: a head written by a commit that lands meanwhile then names an entry the
  // chain read afterwards holds.
  std::vector<Head> all(heads.begin(), heads.end());
  std::vector<LostHead> lost;
  if (const std::string library = db.Path(); !library.empty()) {
    auto own = ReadHead(HeadPath(library));
    if (!own) return std::unexpected(own.error());
    if (*own) all.push_back(**own);
    auto kept = ReadLostHeads(LostHeadsPath(library));
    if (!kept) return std::unexpected(kept.error());
    lost = std::move(*kept);
  }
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
  // The chain is intact and numbered 1..last, so the entry of seq s is row s-1.
  const int64_t last = expected - 1;
  const std::vector<Head> acknowledged = Acknowledged(*rows);
  auto accounted = [&](const Head& h) {
    if (h.Seq >= 1 && h.Seq <= last && (*rows)[static_cast<size_t>(h.Seq - 1)].Text(7) == h.Hash) return true;
    return std::find(acknowledged.begin(), acknowledged.end(), h) != acknowledged.end();
  };
  // A kept break stays reported, as it was found, until the chain records that a person saw it.
  for (const LostHead& l : lost) {
    if (accounted(l.Lost)) continue;
    if (l.Lost.Seq > l.Last) {
      return base::Fail(fmt::format("audit chain broken: entries after seq {} are missing", l.Last));
    }
    return base::Fail(
        fmt::format("audit chain broken: entry {} is not the one recorded as the chain's head", l.Lost.Seq));
  }
  for (const Head& h : all) {
    if (h.Seq < 1 || accounted(h)) continue;  // h.Seq 0: the head of an empty chain
    if (h.Seq > last) return base::Fail(fmt::format("audit chain broken: entries after seq {} are missing", last));
    return base::Fail(fmt::format("audit chain broken: entry {} is not the one recorded as the chain's head", h.Seq));
  }
  return {};
}

base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (limit <= 0) limit = 500;
  auto rows =
      db.Query(fmt::format("SELECT {} FROM audit_log WHERE entity LIKE ? || '%' ORDER BY seq DESC LIMIT ?", kColumns),
               {prefix, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace audit
