// The append-only audit log: every change leaves one entry, chained to the one before by SHA-256,
// so that a later change, removal or insertion of entries is detected by Verify.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace audit {

struct Entry {
  int64_t Seq = 0;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Entity;
  std::string Payload;
  std::string PrevHash;
  std::string Hash;
};

// The entry under the keys the front end reads.
base::Json ToJson(const Entry& e);

// Appends one entry inside tx, the open transaction of the change it records: the change and its
// entry are stored together or not at all, and reading the chain's last entry and adding the next
// one is a single step that no other writer can come between. For a library that is a file, the
// head file's head is first compared with the chain, and one the chain no longer holds is kept in
// the lost-heads file (KeepLostHeads); the commit is made durable and the new entry is then written
// into the head file (HeadPath); a head file that cannot be written leaves the previous head in
// place. The payload is stored as its compact
// JSON text (null for no value). Fails, writing nothing, when the payload cannot be encoded
// ("audit payload: %w") or a statement fails; the caller then rolls the change back.
base::Status Append(const base::Context& ctx, store::Tx& tx, const std::string& actor, const std::string& action,
                    const std::string& entity, const base::Json& payload);

// SHA-256 over PrevHash, Seq in decimal, TS, Actor, Action, Entity and Payload, each followed by one
// zero byte, as 64 lower-case hexadecimal digits. The entry's own Hash is ignored.
std::string hashOf(const Entry& e);

// The chain's newest entry as recorded outside the library, where deleting or rewriting entries in
// the library does not reach: a chain that ends before a recorded head, or holds another entry at
// its seq, has lost or changed entries even when it links up on its own.
struct Head {
  int64_t Seq = 0;
  std::string Hash;
  bool operator==(const Head&) const = default;
};

// {"seq":N,"hash":"..."}, and back; HeadFromJson fails for anything else.
base::Json ToJson(const Head& h);
base::Result<Head> HeadFromJson(const base::Json& j);

// The chain's newest entry as a head; nullopt for an empty chain.
base::Result<std::optional<Head>> LastHead(const base::Context& ctx, store::DB& db);

// The file that holds the head of the chain of the library file at library_path:
// "<library_path>-audit-head", beside the library in the data folder.
std::string HeadPath(std::string_view library_path);

// The head recorded in a head file; nullopt when there is no such file. Fails when the file cannot
// be read or holds no head ("audit head <path>: <reason>").
base::Result<std::optional<Head>> ReadHead(const std::string& path);

// Replaces the head file with h: written under a name of its own beside it, synced, then renamed
// over it, so a reader finds either the old head or the new one. A file that already holds a head
// of h's seq or a later one is left as it is (Ok): of two writers racing, the older head never lands
// over the newer one.
base::Status WriteHead(const std::string& path, const Head& h);

// A head the chain no longer holds, kept as the evidence of a break: the head as it was recorded,
// and the chain's last seq when the loss was found (where the missing entries begin).
struct LostHead {
  Head Lost;
  int64_t Last = 0;
  bool operator==(const LostHead&) const = default;
};

// The file that keeps the lost heads of the library at library_path:
// "<library_path>-audit-head-broken", beside the head file. One line of JSON per break
// ({"seq":N,"hash":"...","last":M}), only ever appended to: what it holds stays there.
std::string LostHeadsPath(std::string_view library_path);

// The lost heads kept in that file, oldest first; none when there is no such file. Fails when the
// file cannot be read or a line holds no lost head ("audit head <path>: <reason>").
base::Result<std::vector<LostHead>> ReadLostHeads(const std::string& path);

// Compares the head file of the library (when the library is a file) and every head in `heads`
// with the chain, and keeps each head the chain does not account for (holds neither it nor an
// acknowledgement of it) in the lost-heads file (a library in memory has none), unless it is kept
// there already. The program calls
// it on opening the library, before anything appends, and before a drive's marker gets a new head.
// Returns those heads the chain does not account for: a place that keeps one of them must not
// replace it with a head of this chain until the chain records the break's acknowledgement.
base::Result<std::vector<Head>> KeepLostHeads(const base::Context& ctx, store::DB& db,
                                              std::span<const Head> heads = {});

// The action of the entry that acknowledges a break.
inline constexpr std::string_view kBreakAcknowledged = "audit.break_acknowledged";

// Returned, wrapped, when there is no unacknowledged break; compare with Is().
extern const base::Error ErrNoBreak;

// Records, inside tx, that a person has seen the breaks not acknowledged yet: one entry of action
// kBreakAcknowledged on entity "audit" whose payload is {"lostHash","lostHeads","lostSeq","note"}:
// lostSeq and lostHash name the oldest such lost head (the break Verify reports), lostHeads every
// one of them as {"seq","hash"}. From then on Verify accepts those lost heads, since the chain itself
// records their loss, and the head file follows the chain again. Returns the oldest head
// acknowledged. Fails, appending nothing, when the note is empty ("a note is needed to acknowledge
// the break of the audit chain") or there is no break left to acknowledge ("there is no break of the
// audit chain to acknowledge", ErrNoBreak): of two acknowledgements at once, the second is refused.
base::Result<Head> AcknowledgeBreak(const base::Context& ctx, store::Tx& tx, const std::string& actor,
                                    const std::string& note);

// Checks the whole chain, then compares it with the lost heads kept beside the library, the head
// file of the library (when the library is a file and the head file exists) and every head in
// `heads` (the heads other places keep). Ok() when the chain is intact and accounts for every head
// it is compared with: holds it, or holds an acknowledgement of its loss (an empty log without heads
// does). A chain that ends before a head fails with "audit chain broken: entries after seq N are
// missing" (N its last seq, 0 when empty; for a lost head, the last seq when the loss was found);
// one whose entry at a head's seq has another hash with "audit chain broken: entry N is not the one
// recorded as the chain's head". Changes nothing.
base::Status Verify(const base::Context& ctx, store::DB& db, std::span<const Head> heads = {});

// The newest entries first whose entity matches prefix followed by % under the database's LIKE
// (ASCII letters ignore case; % and _ in the prefix are wildcards). A limit of 0 or less means 500.
base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit);

}  // namespace audit
