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
// commit is made durable and the new entry is then written into the head file (HeadPath); a head
// file that cannot be written leaves the previous head in place. The payload is stored as its compact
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

// Replaces the head file with h: written beside it, synced, then renamed over it, so a reader finds
// either the old head or the new one.
base::Status WriteHead(const std::string& path, const Head& h);

// Checks the whole chain, then compares it with the head file of the library (when the library is
// a file and the head file exists) and with every head in `heads` (the heads other places keep).
// Ok() when the chain is intact and holds every head it is compared with (an empty log without
// heads is). A chain that ends before a head fails with "audit chain broken: entries after seq N
// are missing" (N its last seq, 0 when empty); one whose entry at a head's seq has another hash
// with "audit chain broken: entry N is not the one recorded as the chain's head". Changes nothing.
base::Status Verify(const base::Context& ctx, store::DB& db, std::span<const Head> heads = {});

// The newest entries first whose entity matches prefix followed by % under the database's LIKE
// (ASCII letters ignore case; % and _ in the prefix are wildcards). A limit of 0 or less means 500.
base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit);

}  // namespace audit
